// The main dialog through its real widgets: layout, keys, the input checks, whole upgrades
// against a stand-in instrument on loopback, the log, Browse and the About box.
#include <unistd.h>

#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextCursor>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "res/dialogs.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/operator_texts.h"
#include "tests/support/platform_files.h"
#include "tests/support/temp_files.h"
#include "tests/ui/window_test_support.h"
#include "ui/qt/DialogLayout.h"
#include "ui/qt/IPAddressCtrl.h"
#include "ui/qt/TolvaneDlg.h"

namespace res = tolvane::res;
using namespace tolvane::testing;
using tolvane::ui::CIPAddressCtrl;
using tolvane::ui::CUpgradeDlg;
using tolvane::ui::DialogItem;

namespace {

// Ceiling in milliseconds for every wait on a worker or a modal box; each QTRY loop returns as
// soon as its condition holds, so the ceiling only bounds a failing run.
constexpr int kPatienceMs = 20000;

// Builds the log text a run should leave, one line after another, each passed through Shown so its
// CR LF pairs become the single line breaks the log widget holds; an empty list gives an empty
// string.
QString Log(std::initializer_list<std::string_view> lines) {
  QString text;
  for (const std::string_view line : lines) text += Shown(line);
  return text;
}

// The dialog, shown and active, with its controls at hand.
struct Window {
  // A default UpgradeTarget leaves the dialog with its own target, while tests that start workers
  // pass a socket layer and a loopback port. active records whether the window became active,
  // which the tests that send keys check first, since keys go to the focused widget.
  explicit Window(tolvane::ui::UpgradeTarget target = {}) : dialog(nullptr, target) {
    dialog.show();
    dialog.activateWindow();
    active = QTest::qWaitForWindowActive(&dialog);
  }

  // The controls, found by their template ids as the dialog finds them.
  QPushButton* Button(int id) { return DialogItem<QPushButton>(dialog, id); }
  QPushButton* Upgrade() { return Button(res::IDC_UPGRADE); }
  QLineEdit* Path() { return DialogItem<QLineEdit>(dialog, res::IDC_FIRMWARE_PATH); }
  CIPAddressCtrl* Address() {
    return DialogItem<CIPAddressCtrl>(dialog, res::IDC_INSTRUMENT_ADDRESS);
  }
  QPlainTextEdit* Messages() { return DialogItem<QPlainTextEdit>(dialog, res::IDC_MESSAGES); }

  // Types straight into the path control with keyClicks, unlike EnterAddress, because the line
  // edit keeps the focus for all its characters.
  void EnterPath(const QString& path) {
    Path()->setFocus();
    QTest::keyClicks(Path(), path);
  }

  void EnterAddress(const QString& address) {
    // Focus is given with a tab reason, as the Tab key would give it. TypeKeys then looks the
    // focus up afresh for each key, so every character reaches whichever of the control's fields
    // holds the focus at that moment.
    Address()->setFocus(Qt::TabFocusReason);
    TypeKeys(address);
  }

  // Upgrade is disabled while a worker runs and enabled again when it finishes, so its state
  // stands for "no worker active"; upgradeEndings checks that it turns false right after the first
  // press.
  bool Idle() { return Upgrade()->isEnabled(); }

  // Built with no parent, so it is a top-level window and the fixture owns it; it is declared
  // before active, which the constructor sets from it.
  CUpgradeDlg dialog;
  bool active = false;
};

// The link a dialog hands to its workers, which it keeps to itself.
struct WorkerLink : CUpgradeDlg {
  // Taking the member pointer through this derived struct is what lets the test name Link, which
  // CUpgradeDlg keeps from outside callers. Calling it on the dialog yields a pointer whose get()
  // result is cast to QObject, so a QPointer can watch it; the cast gives null when the object is
  // not a QObject.
  static QObject* Of(CUpgradeDlg& dialog) {
    return dynamic_cast<QObject*>((dialog.*&WorkerLink::Link)().get());
  }
};

}  // namespace

// Each private slot is one test; a slot with a _data companion runs once for each row that
// companion adds, and fetches the columns by name.
class UpgradeDlgTest : public QObject {
  Q_OBJECT

 private slots:
  // The conversion the layout rests on, with the platform's rounding.
  void dialogUnits_data() {
    QTest::addColumn<int>("letters_width");
    QTest::addColumn<int>("height");
    QTest::addColumn<QRect>("template_rect");
    QTest::addColumn<QRect>("pixels");
    // MS Sans Serif 8 at 96 dpi: base units 6 by 13.
    QTest::newRow("whole dialog") << 312 << 13 << QRect(0, 0, 226, 242) << QRect(0, 0, 339, 393);
    // Pixels are x times the horizontal unit over 4 and y times the vertical unit over 8, rounded
    // to nearest with halves up: 7*6/4 is 10.5 and gives 11, 155*6/4 is 232.5 and gives 233,
    // 58*13/8 is 94.25 and gives 94, and for the dialog 242*13/8 is 393.25 and gives 393.
    QTest::newRow("path control") << 312 << 13 << QRect(7, 58, 155, 15) << QRect(11, 94, 233, 24);
    // The horizontal unit is the letters' width over 52 letters, rounded: 338/52 is 6.5 and rounds
    // up to 7, so x 4 and width 8 become 7 and 14, while the vertical unit 16 exactly doubles y
    // and height.
    QTest::newRow("average rounds up") << 338 << 16 << QRect(4, 8, 8, 16) << QRect(7, 16, 14, 32);
    // 337/52 is about 6.48 and rounds down to 6, so x and width become 6 and 12, against 7 and 14
    // in the row above.
    QTest::newRow("average rounds down") << 337 << 16 << QRect(4, 8, 8, 16) << QRect(6, 16, 12, 32);
  }

  void dialogUnits() {
    QFETCH(int, letters_width);
    QFETCH(int, height);
    QFETCH(QRect, template_rect);
    QFETCH(QRect, pixels);
    // The two metrics go in directly, so these rows test the arithmetic without depending on any
    // real font.
    const auto units = tolvane::ui::BaseUnitsFromMetrics(letters_width, height);
    QCOMPARE(tolvane::ui::ToPixels(units, template_rect.x(), template_rect.y(),
                                   template_rect.width(), template_rect.height()),
             pixels);
  }

  void layoutFollowsTheTemplate() {
    Window window;
    CUpgradeDlg& dialog = window.dialog;
    // The units come from the dialog's actual font, so every expected pixel below scales with
    // whatever font the platform supplies.
    const auto units = tolvane::ui::BaseUnitsOf(dialog.font(), &dialog);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("TQX318 FIRMWARE UPGRADE UTILITY"));
    const QSize size = tolvane::ui::ToPixels(units, 0, 0, 226, 242).size();
    QCOMPARE(dialog.size(), size);
    // Equal minimum and maximum sizes make the window fixed-size, which matches the missing
    // maximize button checked next.
    QCOMPARE(dialog.minimumSize(), size);
    QCOMPARE(dialog.maximumSize(), size);
    QVERIFY(dialog.windowFlags() & Qt::WindowMinimizeButtonHint);
    QVERIFY(!(dialog.windowFlags() & Qt::WindowMaximizeButtonHint));
    QCOMPARE(dialog.windowType(), Qt::Window);  // its own task-bar entry

    // Every template control is checked where it was laid out, except pictures, which are checked
    // after the loop.
    for (const res::DialogControl& control : res::kMainControls) {
      const QRect expected =
          tolvane::ui::ToPixels(units, control.x, control.y, control.width, control.height);
      // Static text has no id to find it by, so it is found by its text; if two labels share a
      // text, the last match is the one checked.
      if (control.kind == res::ControlKind::kStaticText) {
        const QString text = FromText(control.text);
        QLabel* found = nullptr;
        for (QLabel* label : dialog.findChildren<QLabel*>()) {
          if (label->text() == text) found = label;
        }
        QVERIFY2(found, qPrintable(text));
        QCOMPARE(found->pos(), expected.topLeft());
        // A label may be wider than its template box, but it must start at the box's corner.
        QVERIFY(found->width() >= expected.width());
        QVERIFY(found->width() >= found->sizeHint().width());  // no letter cut off
      } else if (control.kind == res::ControlKind::kBitmap) {
        continue;  // below: a picture keeps its own size
      } else {
        // Every other control is found by its template id, the same way the Window accessors find
        // theirs.
        QWidget* widget = DialogItem<QWidget>(dialog, control.id);
        QVERIFY(widget);
        if (auto* button = qobject_cast<QPushButton*>(widget)) {
          // Where its text needs more room than the box, a button grows about the box's centre.
          const QRect place = button->geometry();
          // Top and height must match exactly; only the width may grow.
          QCOMPARE(std::vector({place.top(), place.height()}),
                   std::vector({expected.top(), expected.height()}));
          QVERIFY(place.width() >= expected.width());
          // Comparing the sums of left and right compares doubled centres, so a difference of at
          // most 1 lets the centre drift by half a pixel when the growth is odd.
          QVERIFY(std::abs(place.left() + place.right() - expected.left() - expected.right()) <= 1);
          QCOMPARE(button->text(), FromText(control.text));
          // With neither flag set, Qt's own dialog and button handling clicks no button on Enter,
          // so what Enter does is left to the dialog, as the closing test checks.
          QVERIFY(!button->isDefault());
          QVERIFY(!button->autoDefault());
        } else {
          QCOMPARE(widget->geometry(), expected);
        }
      }
    }
    // The labels and buttons as the operator reads them (an ampersand marks the Alt key letter).
    QStringList labels;
    for (QLabel* label : dialog.findChildren<QLabel*>()) labels << label->text();
    // The double spaces are kept exactly as the template writes them.
    for (const char* text : {"Firmware  Pathname", "IP Address of  Instrument"}) {
      QVERIFY2(labels.contains(QLatin1String(text)), text);
    }
    const std::pair<int, const char*> buttons[] = {{res::IDC_BROWSE, "&Browse"},
                                                   {res::IDC_UPGRADE, "&Upgrade"},
                                                   {res::IDC_EXIT, "&Exit"},
                                                   {res::IDC_CLEAR_MESSAGES, "&Clear Messages"}};
    for (const auto& [id, text] : buttons) QCOMPARE(window.Button(id)->text(), QLatin1String(text));

    // All labels are searched, and the first one that carries a pixmap is taken as the logo.
    const auto pictures = dialog.findChildren<QLabel*>();
    const auto logo = std::find_if(pictures.begin(), pictures.end(),
                                   [](QLabel* label) { return !label->pixmap().isNull(); });
    QVERIFY(logo != pictures.end());
    // The logo sits at its template corner converted to pixels (a zero size converts only the
    // position), but it keeps its own 105 by 34 size rather than a template box.
    QCOMPARE((*logo)->geometry(),
             QRect(tolvane::ui::ToPixels(units, 7, 6, 0, 0).topLeft(), QSize(105, 34)));
    // The logo's drawing must keep at least 3 pixels at 100% from the picture's edges.
    QVERIFY(tolvane::testing::DrawingMargin((*logo)->pixmap()) >= 3);
    QVERIFY(window.Messages()->isReadOnly());
    QCOMPARE(window.Messages()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    // The log's frame shows on every side, within the dialog.
    QCOMPARE(tolvane::testing::HiddenFrameSides(dialog, *window.Messages()).join(u','), QString());
    // Each button's text stands clear of its sides, as does the logo's lettering of the picture's.
    QCOMPARE(tolvane::testing::CrowdedButtons(dialog, 3).join(u','), QString());
    QVERIFY(!dialog.windowIcon().isNull());
    // Both the 32 and the 16 pixel drawings must be present in the icon itself, not just scaled
    // from one size.
    QVERIFY(dialog.windowIcon().availableSizes().contains(QSize(32, 32)));
    QVERIFY(dialog.windowIcon().availableSizes().contains(QSize(16, 16)));
    // For a title bar and a task switcher at 200%, the icon's larger drawings.
    QCOMPARE(dialog.windowIcon().pixmap(QSize(16, 16), 2.0).size(), QSize(32, 32));
    QCOMPARE(dialog.windowIcon().pixmap(QSize(32, 32), 2.0).size(), QSize(64, 64));
  }

  // A picture control shows the drawing made for the screen's scale, at the size of the picture
  // at 100%: on a screen at 200% the logo and the icon drawn twice the size, not scaled up.
  void picturesForTheScreenScale_data() {
    QTest::addColumn<int>("image");
    QTest::addColumn<qreal>("ratio");
    QTest::addColumn<QString>("drawing");
    QTest::addColumn<QSize>("size");
    // The logo keeps 105 by 34 logical pixels at both ratios; only the drawing that is chosen
    // changes.
    QTest::newRow("logo at 100%") << res::IDB_LOGO << 1.0 << ":/tolvane/logo.png" << QSize(105, 34);
    QTest::newRow("logo at 200%") << res::IDB_LOGO << 2.0 << ":/tolvane/logo@2x.png"
                                  << QSize(105, 34);
    QTest::newRow("icon at 100%") << res::IDI_APP << 1.0 << ":/tolvane/app-32.png" << QSize(32, 32);
    // The icon's 64-pixel drawing serves 200% at a logical size of 32 by 32.
    QTest::newRow("icon at 200%") << res::IDI_APP << 2.0 << ":/tolvane/app-64.png" << QSize(32, 32);
  }

  void picturesForTheScreenScale() {
    QFETCH(int, image);
    QFETCH(qreal, ratio);
    QFETCH(QString, drawing);
    QFETCH(QSize, size);
    const QPixmap picture = tolvane::ui::TemplatePicture(image, ratio);
    const QImage expected(drawing);
    QVERIFY(!expected.isNull());
    // The ratio set on the pixmap is what lets a drawing twice the size take the logical size of
    // the 100% one, checked on the next line.
    QCOMPARE(picture.devicePixelRatio(), ratio);
    QCOMPARE(picture.deviceIndependentSize().toSize(), size);
    // Premultiplied, as a pixmap holds its pixels.
    QImage pixels = expected.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // The expected image gets the same ratio, because QTest's image comparison also compares
    // device pixel ratios.
    pixels.setDevicePixelRatio(ratio);
    QCOMPARE(picture.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied), pixels);
  }

  void tabOrderFollowsTheTemplate() {
    Window window;
    QVERIFY(window.active);
    CUpgradeDlg& dialog = window.dialog;
    QTRY_VERIFY(window.Path()->hasFocus());  // the first tab stop
    // This is the expected focus after each Tab, starting from the path control. The address
    // control is entered at its first field, and the list ends back at the path control, which
    // shows that the order wraps around.
    const QList<QWidget*> order = {DialogItem<QWidget>(dialog, res::IDC_BROWSE),
                                   window.Address()->Field(0),
                                   window.Upgrade(),
                                   DialogItem<QWidget>(dialog, res::IDC_EXIT),
                                   window.Messages(),
                                   DialogItem<QWidget>(dialog, res::IDC_CLEAR_MESSAGES),
                                   window.Path()};
    for (QWidget* next : order) {
      PressKey(Qt::Key_Tab);
      QCOMPARE(QApplication::focusWidget(), next);
    }
    // Going back starts one entry from the end, because the focus now sits on the path control,
    // the last entry; each Shift+Tab must land on the entry before it, finishing at Browse.
    for (auto previous = order.rbegin() + 1; previous != order.rend(); ++previous) {
      PressKey(Qt::Key_Backtab, Qt::ShiftModifier);
      QCOMPARE(QApplication::focusWidget(), *previous);
    }
  }

  // Every way out of the dialog, and the ways that must not close it.
  void closing_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("closes");
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("boxes");

    // Only the two Exit rows ask the question; every other row must close, or stay open, without
    // any box.
    const QStringList none;
    const QStringList question{FromText(text::kExitQuestion)};
    QTest::newRow("Escape in the path control") << "escape-path" << true << 2 << none;
    QTest::newRow("Escape in the log") << "escape-log" << true << 2 << none;
    QTest::newRow("Escape on a button") << "escape-button" << true << 2 << none;
    // Enter from a text field or the log closes with a different code than Escape does.
    QTest::newRow("Enter in the path control") << "enter-path" << true << 1 << none;
    QTest::newRow("Enter in the address control") << "enter-address" << true << 1 << none;
    QTest::newRow("Enter in the log") << "enter-log" << true << 1 << none;
    QTest::newRow("title-bar close") << "close" << true << 2 << none;
    // Enter on Clear Messages presses that button instead, which empties the log and leaves the
    // dialog open.
    QTest::newRow("Enter on Clear Messages") << "enter-clear" << false << 0 << none;
    QTest::newRow("Exit, then No") << "exit-no" << false << 0 << question;
    QTest::newRow("Enter on Exit, then No") << "enter-exit-no" << false << 0 << question;
    QTest::newRow("Exit, then Yes") << "exit-yes" << true << 1004 << question;
  }

  void closing() {
    QFETCH(QString, how);
    QFETCH(bool, closes);
    QFETCH(int, result);
    QFETCH(QStringList, boxes);

    Window window;
    QVERIFY(window.active);
    CUpgradeDlg& dialog = window.dialog;
    // A path, a partial address and earlier log lines give every row something that a wrongful
    // close or clear would visibly lose.
    window.EnterPath(QStringLiteral("/some/image.bin"));
    window.EnterAddress(QStringLiteral("10.1.2"));
    window.Messages()->setPlainText(QStringLiteral("earlier lines"));
    QSignalSpy finished(&dialog, &QDialog::finished);
    // Rows ending in "yes" answer the exit question with Yes; every other row answers No, which
    // matters only for the two rows that ask.
    ModalWatcher watcher({how.endsWith(QLatin1String("yes")) ? QMessageBox::Yes : QMessageBox::No});

    // The address control hands its focus to one of its fields, so focus on a descendant counts as
    // well.
    const auto focus = [](QWidget* widget) {
      widget->setFocus(Qt::TabFocusReason);
      QTRY_VERIFY(widget->hasFocus() || widget->isAncestorOf(QApplication::focusWidget()));
    };
    if (how == QLatin1String("escape-path")) {
      focus(window.Path());
      PressKey(Qt::Key_Escape);
    } else if (how == QLatin1String("escape-log")) {
      focus(window.Messages());
      PressKey(Qt::Key_Escape);
    } else if (how == QLatin1String("escape-button")) {
      focus(window.Button(res::IDC_BROWSE));
      PressKey(Qt::Key_Escape);
    } else if (how == QLatin1String("enter-path")) {
      focus(window.Path());
      PressKey(Qt::Key_Return);
    } else if (how == QLatin1String("enter-address")) {
      focus(window.Address());
      // Key_Enter with the keypad modifier is what the keypad's Enter sends, so this row covers
      // the second Enter key.
      PressKey(Qt::Key_Enter, Qt::KeypadModifier);
    } else if (how == QLatin1String("enter-log")) {
      focus(window.Messages());
      PressKey(Qt::Key_Return);
    } else if (how == QLatin1String("close")) {
      // close() goes through the close event, as the title-bar button does.
      dialog.close();
    } else if (how == QLatin1String("enter-clear")) {
      focus(window.Button(res::IDC_CLEAR_MESSAGES));
      PressKey(Qt::Key_Return);
      QCOMPARE(window.Messages()->toPlainText(), QString());  // pressed, not closed
    } else if (how == QLatin1String("enter-exit-no")) {
      focus(window.Button(res::IDC_EXIT));
      PressKey(Qt::Key_Return);
    } else {
      // Both mouse-click rows, exit-no and exit-yes, end up here.
      QTest::mouseClick(window.Button(res::IDC_EXIT), Qt::LeftButton);
    }
    // For rows with no box this holds at once; otherwise it waits until the watcher's timer has
    // seen and answered each box.
    QTRY_COMPARE_WITH_TIMEOUT(watcher.boxes.size(), boxes.size(), kPatienceMs);
    // Keys, clicks and the boxes' answers act at once; what they posted runs here.
    QCoreApplication::processEvents();

    QCOMPARE(watcher.Texts(), boxes);
    for (const SeenBox& box : watcher.boxes) {
      QCOMPARE(box.buttons, QMessageBox::Yes | QMessageBox::No);
      QCOMPARE(box.icon, QMessageBox::Warning);
      QCOMPARE(box.caption, ExpectedCaption());
      QCOMPARE(box.owner, &dialog);
    }
    // finished must fire exactly once for a close and never otherwise.
    QCOMPARE(finished.size(), closes ? 1 : 0);
    QCOMPARE(dialog.isVisible(), !closes);
    if (closes) {
      // This is the code the dialog finished with, taken from the signal's first argument.
      QCOMPARE(finished.first().first().toInt(), result);
    } else {
      // Nothing else changed either.
      QCOMPARE(window.Path()->text(), QStringLiteral("/some/image.bin"));
      // "10.1.2" fills the first three fields, giving 0x0A, 0x01 and 0x02 in the three high bytes,
      // and the unfilled fourth field counts as 0.
      QCOMPARE(window.Address()->Entry().value, 0x0A010200u);
    }
  }

  // The six checks in their order; the first that fails shows its box and changes nothing.
  void inputChecks_data() {
    QTest::addColumn<QString>("path");  // "file" and "unreadable" name real files
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("message");

    // Order matters: with both inputs missing, the combined message wins over either single one.
    QTest::newRow("nothing entered") << ""
                                     << "" << FromText(text::kNothingEntered);
    QTest::newRow("no path") << ""
                             << "127.0.0.1" << FromText(text::kPathNotEntered);
    QTest::newRow("no address") << "file"
                                << "" << FromText(text::kAddressNotEntered);
    // A single space passes the "entered" check but names no file, so the next check, existence,
    // is the one that fails.
    QTest::newRow("a blank is a path") << " "
                                       << "127.0.0.1" << FromText(text::kFileMissing);
    QTest::newRow("unreadable") << "unreadable"
                                << "127.0.0.1" << FromText(text::kFileNotReadable);
    // Only a readable file with just three address fields filled gets as far as the last check.
    QTest::newRow("three fields") << "file"
                                  << "127.0.1" << FromText(text::kAddressNotProper);
  }

  void inputChecks() {
    QFETCH(QString, path);
    QFETCH(QString, address);
    QFETCH(QString, message);

    TempDir files;
    if (path == QLatin1String("file")) {
      path = QString::fromStdString(files.Write("image.bin", "abc"));
    } else if (path == QLatin1String("unreadable")) {
      // Permissions do not stop root from reading, so the row could not fail where it should and
      // is skipped.
      if (::geteuid() == 0) QSKIP("root reads every file");
      path = QString::fromStdString(files.Write("locked.bin", "abc"));
      // perms::none clears every permission bit, so opening the file for reading fails for a
      // non-root user.
      std::filesystem::permissions(path.toStdString(), std::filesystem::perms::none);
    }
    RefusingPort instrument;  // should a worker start after all, it fails loudly
    // The target is a refusing port, so a worker that started despite a failed check would add a
    // refused-connection box to the single box counted below.
    Window window({&tolvane::PlatformSocketLayer(), instrument.port()});
    QVERIFY(window.active);
    CUpgradeDlg& dialog = window.dialog;
    window.EnterPath(path);
    window.EnterAddress(address);
    // Captured after typing, so a check that reset the address would show up in the comparison at
    // the end.
    const auto typed = window.Address()->Entry();

    ModalWatcher watcher;
    QTest::mouseClick(window.Upgrade(), Qt::LeftButton);
    // Waits for the watcher's timer, which keeps running inside the box's own event loop, to
    // record the box and click OK.
    QTRY_COMPARE(watcher.boxes.size(), 1);
    const SeenBox& box = watcher.boxes.first();
    QCOMPARE(box.text, message);
    QCOMPARE(box.caption, ExpectedCaption());
    QCOMPARE(box.icon, QMessageBox::Warning);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(box.owner, &dialog);
    QVERIFY(box.modality != Qt::NonModal);

    // The box came and went within the click, and a worker started after it would have disabled
    // Upgrade there: nothing it posts can have run yet.
    QCOMPARE(watcher.boxes.size(), 1);
    QVERIFY(window.Idle());
    QCOMPARE(window.Path()->text(), path);
    QCOMPARE(window.Address()->Entry().value, typed.value);
    QCOMPARE(window.Address()->Entry().filled_fields, typed.filled_fields);
    QCOMPARE(window.Messages()->toPlainText(), QString());
  }

  // Whole upgrades from the window against a real listener on loopback.
  void upgradeEndings_data() {
    QTest::addColumn<QString>("instrument");  // what listens at the address
    QTest::addColumn<bool>("directory");      // the path names a folder, not a file
    QTest::addColumn<QString>("log");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<bool>("emptied");

    using namespace tolvane;
    // A completed run empties both inputs.
    QTest::newRow("completed") << "ready" << false
                               << Log({text::kSocketCreated, text::kConnecting, text::kConnected,
                                       text::kReady, text::kTransferring, text::kTransferComplete})
                               << QStringList() << true;
    // Not ready gives no box and keeps the inputs for another try.
    QTest::newRow("not ready") << "not ready" << false
                               << Log({text::kSocketCreated, text::kConnecting, text::kConnected,
                                       text::kNotReady})
                               << QStringList() << false;
    // A refused connection stops after Connecting and shows its own box.
    QTest::newRow("connection refused")
        << "refusing" << false << Log({text::kSocketCreated, text::kConnecting})
        << QStringList{FromText(text::kConnectionRefused)} << false;
    // A folder as the path gets through the checks and the connection; the failure comes only
    // after Ready, so nothing follows REQUEST, and the inputs are emptied as for a completed run.
    QTest::newRow("file error") << "ready" << true
                                << Log({text::kSocketCreated, text::kConnecting, text::kConnected,
                                        text::kReady})
                                << QStringList{FromText(text::kFileException)} << true;
  }

  void upgradeEndings() {
    QFETCH(QString, instrument);
    QFETCH(bool, directory);
    QFETCH(QString, log);
    QFETCH(QStringList, boxes);
    QFETCH(bool, emptied);

    TempDir files;
    // 3*4096+17 is 12305 bytes: three whole 4096-byte blocks and a 17-byte tail.
    const std::string image = ImageBytes(3 * 4096 + 17);
    const QString path =
        QString::fromStdString(directory ? files.path() : files.Write("image.bin", image));
    // Only one of the two listeners is built, chosen by the row; the other optional stays empty.
    std::optional<LoopbackPeer> peer;
    std::optional<RefusingPort> refusing;
    std::uint16_t port = 0;
    if (instrument == QLatin1String("refusing")) {
      port = refusing.emplace().port();
    } else {
      PeerScript script;
      // The peer gives this reply instead of its usual one, and the expected log shows the dialog
      // taking it as not ready.
      if (instrument == QLatin1String("not ready")) script.faults.reply = "READY\r\n";
      port = peer.emplace(script).port();
    }
    // These are real platform sockets with no gate, so the run goes straight through.
    Window window({&tolvane::PlatformSocketLayer(), port});
    QVERIFY(window.active);
    CUpgradeDlg& dialog = window.dialog;
    window.EnterPath(path);
    window.EnterAddress(QStringLiteral("127.0.0.1"));

    ModalWatcher watcher;
    // A quick second press starts nothing: one connection, one set of lines.
    QTest::mouseClick(window.Upgrade(), Qt::LeftButton);
    // Upgrade is already disabled when the first click returns, so the second click lands on a
    // disabled button.
    QVERIFY(!window.Idle());
    QTest::mouseClick(window.Upgrade(), Qt::LeftButton);
    // Waits for both the end of the run and every expected box; the watcher answers each box with
    // OK, since it was given no answers.
    QTRY_VERIFY_WITH_TIMEOUT(window.Idle() && watcher.boxes.size() == boxes.size(), kPatienceMs);
    // Upgrade comes back as the worker's last window operation: nothing of it is left to come.
    if (peer) (void)peer->request();  // the session is over

    QCOMPARE(window.Messages()->toPlainText(), log);
    QCOMPARE(watcher.Texts(), boxes);
    for (const SeenBox& box : watcher.boxes) {
      QCOMPARE(box.owner, &dialog);
      QCOMPARE(box.caption, ExpectedCaption());
    }
    QCOMPARE(window.Path()->text().isEmpty(), emptied);
    QCOMPARE(window.Address()->Entry().blank, emptied);
    if (peer) {
      // Every row with a listener saw REQUEST, including the not-ready and file-error rows.
      QCOMPARE(peer->request(), std::string("REQUEST"));
      if (!directory && instrument == QLatin1String("ready")) {
        // The size goes out as decimal text ahead of the bytes: here "12305" followed by the 12305
        // image bytes.
        QCOMPARE(peer->received_after_request(), std::to_string(image.size()) + image);
      } else {
        QCOMPARE(peer->received_after_request(), std::string());
      }
    }
  }

  // The log while a worker runs: Clear Messages empties it, and a selection is replaced by the
  // worker's next line.
  void logDuringRun_data() {
    QTest::addColumn<QString>("action");
    QTest::newRow("Clear Messages") << "clear";
    QTest::newRow("selected text") << "select";
  }

  void logDuringRun() {
    QFETCH(QString, action);
    using namespace tolvane;
    TempDir files;
    const std::string path = files.Write("image.bin", ImageBytes(100));
    LoopbackPeer peer;
    // The gated layer lets the worker connect but holds it inside Receive until Open is called, so
    // the test can act in the middle of the run.
    GatedSockets sockets;
    Window window({&sockets, peer.port()});
    QVERIFY(window.active);
    CUpgradeDlg& dialog = window.dialog;
    window.EnterPath(QString::fromStdString(path));
    window.EnterAddress(QStringLiteral("127.0.0.1"));
    QTest::mouseClick(window.Upgrade(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(sockets.waiting, kPatienceMs);  // held before the reply
    // While the worker is held at Receive, the log has exactly the lines up to Connected.
    const QString so_far = Log({text::kSocketCreated, text::kConnecting, text::kConnected});
    QCOMPARE(window.Messages()->toPlainText(), so_far);

    const QString rest = Log({text::kReady, text::kTransferring, text::kTransferComplete});
    QString expected;
    if (action == QLatin1String("clear")) {
      // Clearing mid-run empties the widget, and the worker's later lines start from empty.
      QTest::mouseClick(DialogItem<QPushButton>(dialog, res::IDC_CLEAR_MESSAGES), Qt::LeftButton);
      QCOMPARE(window.Messages()->toPlainText(), QString());
      expected = rest;
    } else {
      // Selects the words of the first log line without its line break.
      QTextCursor cursor = window.Messages()->document()->find(QStringLiteral("Socket Created"));
      QVERIFY(cursor.hasSelection());
      window.Messages()->setTextCursor(cursor);
      // The remaining lines are expected in place of the selected words, with the rest of the
      // earlier log kept around them.
      expected = QString(so_far).replace(QStringLiteral("Socket Created"), rest);
    }
    // Releases Receive, so the worker reads the reply and finishes the transfer.
    sockets.Open();
    QTRY_VERIFY_WITH_TIMEOUT(window.Idle(), kPatienceMs);
    QCOMPARE(window.Messages()->toPlainText(), expected);
    // A completed run still empties the path.
    QVERIFY(window.Path()->text().isEmpty());
  }

  // While it sends, the window's upgrade holds the image alone: not even a reader may share it.
  void holdsTheImageAlone() {
    TempDir files;
    const std::string path = files.Write("image.bin", ImageBytes(3 * 4096));
    LoopbackPeer peer;
    GatedSockets sockets;
    int sends = 0;
    std::optional<SecondOpeners> beside;
    // Runs on the worker's thread before each send, so the probe happens while the transfer has
    // the file open.
    sockets.before_send = [&] {
      if (++sends == 3) beside = AdmittedBeside(path);  // the first chunk, after the size
    };
    // The gate is opened at once: this test needs no pause at the reply, only the send hook.
    sockets.Open();
    Window window({&sockets, peer.port()});
    QVERIFY(window.active);
    window.EnterPath(QString::fromStdString(path));
    window.EnterAddress(QStringLiteral("127.0.0.1"));
    QTest::mouseClick(window.Upgrade(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(window.Idle(), kPatienceMs);

    // Proves that the third send happened at all.
    QVERIFY(beside.has_value());
    // A second opener could neither read alongside the upgrade nor claim sole use while the
    // upgrade held the file.
    QVERIFY(!beside->shared_reader);
    QVERIFY(!beside->sole_holder);
    QVERIFY(AdmittedBeside(path).sole_holder);  // and lets go at the end
  }

  // A worker that outlives its dialog carries on without touching it.
  void workerOutlivesTheDialog() {
    TempDir files;
    const std::string image = ImageBytes(5000);
    const std::string path = files.Write("image.bin", image);
    LoopbackPeer peer;
    GatedSockets sockets;
    // Held by unique_ptr so the dialog can be destroyed in the middle of the run.
    auto window = std::make_unique<Window>(tolvane::ui::UpgradeTarget{&sockets, peer.port()});
    QVERIFY(window->active);
    window->EnterPath(QString::fromStdString(path));
    window->EnterAddress(QStringLiteral("127.0.0.1"));
    QTest::mouseClick(window->Upgrade(), Qt::LeftButton);
    // The worker is now blocked in Receive, so the dialog is destroyed while the worker is known
    // to be alive.
    QTRY_VERIFY_WITH_TIMEOUT(sockets.waiting, kPatienceMs);

    // The worker holds the last copy of the window's link and lets it go as it ends.
    const QPointer<QObject> link = WorkerLink::Of(window->dialog);
    // A QPointer turns null when its QObject is destroyed, so it shows when the worker lets go,
    // without the test keeping the object alive.
    QVERIFY(link);
    // Destroys the dialog while the worker is still held at the gate.
    window.reset();
    // Created after the dialog is gone, so any box the worker showed from now on would be counted.
    ModalWatcher watcher;
    sockets.Open();
    // The whole image still goes out; the worker's window operations find no dialog.
    QTRY_VERIFY_WITH_TIMEOUT(sockets.closes == 1, kPatienceMs);
    // The full size text and image arrive even with no dialog.
    QCOMPARE(peer.received_after_request(), std::to_string(image.size()) + image);
    QTRY_VERIFY_WITH_TIMEOUT(link.isNull(), kPatienceMs);
    QCOMPARE(watcher.boxes.size(), 0);
    // No other modal window appeared either.
    QCOMPARE(watcher.other_modals, 0);
  }

  void browse_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("result");  // "typed" stands for a new name in a real folder
    QTest::addColumn<bool>("real_dialog");
    // A cancelled choice still replaces the path, leaving it empty.
    QTest::newRow("cancelled") << "cancel"
                               << "" << false;
    // The chooser's answer is put into the path control as it stands.
    QTest::newRow("chosen") << "choose"
                            << "/srv/images/tqx318.bin" << false;
    QTest::newRow("file dialog cancelled") << "cancel"
                                           << "" << true;
    // AnyFile lets the real file dialog accept a name that has no file behind it.
    QTest::newRow("file dialog, a name that does not exist") << "type"
                                                             << "typed" << true;
  }

  void browse() {
    QFETCH(QString, how);
    QFETCH(QString, result);
    QFETCH(bool, real_dialog);
    TempDir folder;
    // A name in a real folder that no file has, for the real dialog to accept.
    const QString typed = QString::fromStdString(folder.path()) + QStringLiteral("/new.bin");
    if (result == QLatin1String("typed")) result = typed;

    Window window;
    CUpgradeDlg& dialog = window.dialog;
    // A previous path shows that Browse replaces the earlier text rather than keeping it.
    window.EnterPath(QStringLiteral("/previous/path.bin"));
    ModalWatcher watcher;
    if (real_dialog) {
      // The real file dialog runs its own event loop; the watcher's timer spots it there as a
      // modal that is not a message box and answers it.
      watcher.on_other_modal = [&](QWidget& modal) {
        auto* files = qobject_cast<QFileDialog*>(&modal);
        QVERIFY(files);
        QCOMPARE(files->windowTitle(), QStringLiteral("File Selection"));
        QCOMPARE(files->fileMode(), QFileDialog::AnyFile);
        QCOMPARE(files->acceptMode(), QFileDialog::AcceptOpen);
        QCOMPARE(files->parentWidget(), &dialog);
        if (how == QLatin1String("type")) {
          files->selectFile(typed);
          static_cast<QDialog*>(files)->accept();  // QFileDialog hides its own
        } else {
          files->reject();
        }
      };
    } else {
      // Replaces the file dialog with a function that checks it was given the dialog as owner and
      // returns the row's result.
      dialog.SetFileChooser([&](QWidget& owner) {
        // QCOMPARE returns from its enclosing function on failure; wrapped in a lambda returning
        // void, it can sit inside a chooser that returns a QString.
        [&] { QCOMPARE(&owner, &dialog); }();
        return result;
      });
    }
    QTest::mouseClick(DialogItem<QPushButton>(dialog, res::IDC_BROWSE), Qt::LeftButton);
    // Only the real dialog counts as another modal; the replacement chooser shows no window.
    QCOMPARE(watcher.other_modals, real_dialog ? 1 : 0);
    QCOMPARE(window.Path()->text(), result);
    // Accepting a new name creates no file.
    QVERIFY(!QFileInfo::exists(typed));
  }

  void aboutBox() {
    Window window;
    CUpgradeDlg& dialog = window.dialog;
    // The returned menu holds exactly one item.
    const std::unique_ptr<QMenu> menu = dialog.SystemMenu();
    QCOMPARE(menu->actions().size(), 1);
    QAction* about = menu->actions().first();
    QCOMPARE(about->text(), QStringLiteral("&About Tolvane..."));

    ModalWatcher watcher;
    QStringList texts, crowded;
    // The about box runs its own event loop inside trigger(); the watcher inspects it there and
    // then closes it with Return.
    watcher.on_other_modal = [&](QWidget& modal) {
      QCOMPARE(modal.windowTitle(), QStringLiteral("About Tolvane"));
      QCOMPARE(modal.parentWidget(), &dialog);
      for (QLabel* label : modal.findChildren<QLabel*>()) texts << label->text();
      crowded = tolvane::testing::CrowdedButtons(modal, 3);
      QTest::keyClick(&modal, Qt::Key_Return);  // its OK is the default button
    };
    // trigger() returns only once the about box has closed, so the checks below see what the
    // callback gathered.
    about->trigger();
    QCOMPARE(watcher.other_modals, 1);
    QVERIFY(texts.contains(QStringLiteral("Tolvane Version 1.0")));
    QCOMPARE(crowded.join(u','), QString());  // its button's text stands clear
    // Closing the about box leaves the main dialog open.
    QVERIFY(dialog.isVisible());
  }
};

// Creates the QApplication that widgets need, then runs every slot in turn, each _data row
// included.
QTEST_MAIN(UpgradeDlgTest)
#include "upgrade_dlg_test.moc"
