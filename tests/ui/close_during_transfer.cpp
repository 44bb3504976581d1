// The program as its main() runs it, with the upgrade port taken from the command line: enters a
// firmware path and 127.0.0.1, presses Upgrade, and closes the window through the title bar as
// soon as the transfer is under way. Usage: close_during_transfer <port> <firmware path>
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include "engine/messages.h"
#include "res/resource.h"
#include "ui/Tolvane.h"
#include "ui/qt/DialogLayout.h"
#include "ui/qt/IPAddressCtrl.h"
#include "ui/qt/Tolvane.h"
#include "ui/qt/TolvaneDlg.h"

using tolvane::ui::DialogItem;
namespace res = tolvane::res;

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  if (argc != 3) return 2;
  const auto port = static_cast<std::uint16_t>(QString::fromLocal8Bit(argv[1]).toUInt());
  const QString path = QString::fromLocal8Bit(argv[2]);
  const QString transferring = tolvane::ui::FromText(tolvane::kLogTransferring).trimmed();

  // Runs once the main dialog's modal run has begun, and watches its log from then on.
  bool upgrade_started = false;
  QTimer operator_hand;
  QObject::connect(&operator_hand, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<tolvane::ui::CUpgradeDlg*>(QApplication::activeModalWidget());
    if (dialog == nullptr) return;
    if (!std::exchange(upgrade_started, true)) {
      DialogItem<QLineEdit>(*dialog, res::IDC_FIRMWARE_PATH)->setText(path);
      DialogItem<tolvane::ui::CIPAddressCtrl>(*dialog, res::IDC_INSTRUMENT_ADDRESS)
          ->TypeText(QStringLiteral("127.0.0.1"));
      DialogItem<QPushButton>(*dialog, res::IDC_UPGRADE)->click();
    } else if (DialogItem<QPlainTextEdit>(*dialog, res::IDC_MESSAGES)
                   ->toPlainText()
                   .contains(transferring)) {
      dialog->close();
    }
  });
  operator_hand.start(5);

  tolvane::ui::CUpgradeApp app(tolvane::PlatformSocketLayer(), port);
  app.InitInstance();
  tolvane::ui::EndProcess(app.ExitInstance());
}
