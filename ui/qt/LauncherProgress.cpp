#include "ui/qt/LauncherProgress.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

namespace tolvane::ui {

void ShowLauncherProgress(UpgradeDialog::Progress state, unsigned percent) {
  // Only a bus the session names: no bus is started for us (D-Bus would launch one on X11).
  if (!qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS")) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage update = QDBusMessage::createSignal(
      QStringLiteral("/tolvane/launcher"), QStringLiteral("com.canonical.Unity.LauncherEntry"),
      QStringLiteral("Update"));
  update << QStringLiteral("application://tolvane.desktop")
         << QVariantMap{
                {QStringLiteral("progress"), percent / 100.0},
                {QStringLiteral("progress-visible"), state != UpgradeDialog::Progress::kNone},
                {QStringLiteral("urgent"), state == UpgradeDialog::Progress::kError}};
  bus.send(update);
}

}  // namespace tolvane::ui
