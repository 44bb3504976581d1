// Start-up and shut-down of the program: the socket layer's start, the modal run, and closing
// the window in the middle of a transfer.
#include <QProcess>
#include <QTest>
#include <filesystem>

#include "tests/support/journal.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/operator_texts.h"
#include "tests/support/scripted_sockets.h"
#include "tests/support/temp_files.h"
#include "tests/ui/window_test_support.h"
#include "ui/Tolvane.h"
#include "ui/qt/Tolvane.h"
#include "ui/qt/TolvaneDlg.h"

using namespace tolvane::testing;
using tolvane::ui::CUpgradeApp;
using tolvane::ui::CUpgradeDlg;

namespace {

constexpr int kPatienceMs = 20000;

}  // namespace

class UpgradeAppTest : public QObject {
  Q_OBJECT

 private slots:
  // No usable socket layer: only the box, without an owner, and the window never appears.
  void socketStartFailure() {
    Journal journal;
    ScriptedSockets sockets(journal);
    sockets.start_error = std::make_error_code(std::errc::not_supported);
    CUpgradeApp app(sockets, 1);

    ModalWatcher watcher;
    app.InitInstance();
    QCOMPARE(watcher.boxes.size(), 1);
    const SeenBox& box = watcher.boxes.first();
    QCOMPARE(box.text, FromText(text::kSocketsInitFailed));
    QCOMPARE(box.caption, ExpectedCaption());
    QCOMPARE(box.icon, QMessageBox::Warning);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(box.owner, nullptr);
    QCOMPARE(box.modality, Qt::ApplicationModal);
    QCOMPARE(watcher.other_modals, 0);  // the main dialog never ran
    QCOMPARE(app.ExitInstance(), 1);
    QVERIFY(journal.empty());  // no socket was made
  }

  // A good start runs the dialog modally, and the program is over when it closes.
  void runsTheDialogUntilItCloses() {
    Journal journal;
    ScriptedSockets sockets(journal);
    CUpgradeApp app(sockets, 1);
    bool was_shown = false;
    ModalWatcher watcher;
    watcher.on_other_modal = [&](QWidget& modal) {
      was_shown = qobject_cast<CUpgradeDlg*>(&modal) != nullptr && modal.isVisible();
      QTest::keyClick(&modal, Qt::Key_Escape);
    };
    app.InitInstance();
    QVERIFY(was_shown);
    QCOMPARE(watcher.other_modals, 1);
    QCOMPARE(app.ExitInstance(), 0);
    QCOMPARE(watcher.boxes.size(), 0);
  }

  // Closing the window in the middle of a transfer ends the process at once and cleanly; the
  // instrument sees the connection end before the announced number of bytes, with a reset, so
  // that it learns at once although it has stopped reading.
  void closingDuringTransferEndsTheProcess() {
    constexpr std::uintmax_t kImageSize = 64u << 20;  // more than the connection can buffer
    TempDir files;
    const std::string path = files.Write("image.bin", "");
    std::filesystem::resize_file(path, kImageSize);
    // It takes the first bytes of the image and then stops reading, so that the client is caught
    // in the middle of the transfer; it sends nothing, so that a reset it sees is the client's.
    LoopbackPeer instrument({.faults = {.stall_after = 64 * 1024}, .stall_sends_nothing = true});

    QProcess program;
    program.start(QStringLiteral(TOLVANE_CLOSE_HARNESS),
                  {QString::number(instrument.port()), QString::fromStdString(path)});
    QVERIFY(program.waitForStarted());
    QVERIFY2(program.waitForFinished(kPatienceMs), "the window closed but the process lives on");
    const QByteArray errors = program.readAllStandardError();
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY2(program.exitCode() == 0, errors.constData());
    QVERIFY2(!errors.contains("terminate") && !errors.contains("Abort"), errors.constData());

    const std::string received = instrument.received_after_request();
    const std::string size_text = std::to_string(kImageSize);
    // The size was announced (the window closed once the log said the transfer was under way),
    // and the connection ended before the image was through.
    QCOMPARE(received.substr(0, size_text.size()), size_text);
    QVERIFY(received.size() < size_text.size() + kImageSize);
    QVERIFY(instrument.client_reset());
  }

  // Started where no display can be had (over SSH, say): one line and status 1, not Qt's abort.
  void noDisplayIsSaidInOneLine_data() {
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QString>("wayland");
    QTest::addColumn<QByteArray>("said");
    QTest::newRow("default platform") << QString() << QString()
                                      << QByteArray(
                                             "Tolvane: no display found (neither DISPLAY "
                                             "nor WAYLAND_DISPLAY is set)\n");
    QTest::newRow("X11 asked for")
        << QStringLiteral("xcb") << QStringLiteral("wayland-0")
        << QByteArray("Tolvane: no display found (DISPLAY is not set)\n");
  }
  void noDisplayIsSaidInOneLine() {
    QFETCH(QString, platform);
    QFETCH(QString, wayland);
    QFETCH(QByteArray, said);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
      environment.remove(QString::fromLatin1(name));
    }
    if (!platform.isEmpty()) environment.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    if (!wayland.isEmpty()) environment.insert(QStringLiteral("WAYLAND_DISPLAY"), wayland);
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(TOLVANE_WINDOW_PROGRAM), {});
    QVERIFY(program.waitForStarted());
    QVERIFY(program.waitForFinished(kPatienceMs));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 1);
    QCOMPARE(program.readAllStandardError(), said);
    QCOMPARE(program.readAllStandardOutput(), QByteArray());
  }
};

QTEST_MAIN(UpgradeAppTest)
#include "upgrade_app_test.moc"
