// The program as its main() runs it, with the upgrade port taken from the command line: enters a
// firmware path and 127.0.0.1, presses Upgrade, and closes the window through the title bar as
// soon as the transfer is under way. Usage: close_during_transfer <port> <firmware path>
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include "engine/messages.h"
#include "ui/qt/IPAddressCtrl.h"
#include "ui/qt/Tolvane.h"
#include "ui/qt/TolvaneDlg.h"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  if (argc != 3) return 2;
  const auto port = static_cast<std::uint16_t>(QString::fromLocal8Bit(argv[1]).toUInt());
  const QString path = QString::fromLocal8Bit(argv[2]);

  tolvane::ui::CUpgradeApp app(tolvane::PlatformSocketLayer(), port);
  app.m_onMainDialog = [&path](tolvane::ui::CUpgradeDlg& dialog) {
    QTimer::singleShot(0, &dialog, [&dialog, &path] {
      dialog.m_editFirmwarePath->setText(path);
      dialog.m_ipInstrument->TypeText(QStringLiteral("127.0.0.1"));
      dialog.m_btnUpgrade->click();
    });
    auto* watch = new QTimer(&dialog);
    QObject::connect(watch, &QTimer::timeout, &dialog, [&dialog] {
      const QString transferring =
          QString::fromLatin1(tolvane::kLogTransferring.data(),
                              static_cast<qsizetype>(tolvane::kLogTransferring.size()))
              .trimmed();
      if (dialog.m_editMessages->toPlainText().contains(transferring)) dialog.close();
    });
    watch->start(5);
  };
  app.InitInstance();
  tolvane::ui::EndProcess(app.ExitInstance());
}
