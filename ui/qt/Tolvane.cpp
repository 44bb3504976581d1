#include "ui/qt/Tolvane.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>
#include <cstdio>
#include <cstdlib>

#include "res/resource.h"
#include "res/strings.h"
#include "tolvane_version.h"
#include "ui/Tolvane.h"
#include "ui/qt/TolvaneDlg.h"

namespace tolvane::ui {

std::string LoadResourceString(unsigned id) {
  return std::string(res::LoadString(static_cast<int>(id)));
}

void ShowStartupFailure(std::string_view text) {
  AppMessageBox(nullptr, text);
}

void RunMainDialog(UpgradeTarget target) {
  // The three-dimensional look of dialogs is what Qt's styles draw anyway.
  CUpgradeDlg dlg(nullptr, target);
  dlg.exec();
}

QString AppName() {
  const QStringList arguments = QCoreApplication::arguments();
  const QString program =
      arguments.isEmpty() ? QCoreApplication::applicationFilePath() : arguments.first();
  return QFileInfo(program).completeBaseName();
}

QString FromText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QMessageBox::StandardButton AppMessageBox(QWidget* owner, std::string_view text,
                                          QMessageBox::StandardButtons buttons) {
  QMessageBox box(QMessageBox::Warning, AppName(), FromText(text), buttons, owner);
  box.setWindowModality(owner ? Qt::WindowModal : Qt::ApplicationModal);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

std::optional<std::string> MissingDisplay() {
  const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
  const bool x11 = qEnvironmentVariableIsSet("DISPLAY");
  if (platform == QLatin1String("xcb") && !x11) return "DISPLAY is not set";
  if (platform.isEmpty() && !x11 && !qEnvironmentVariableIsSet("WAYLAND_DISPLAY")) {
    return "neither DISPLAY nor WAYLAND_DISPLAY is set";
  }
  return std::nullopt;
}

void SetApplicationInfo() {
  // The caption of the boxes stays the executable's name (AppName); these only describe it.
  QCoreApplication::setApplicationName(TOLVANE_INTERNAL_NAME);
  QCoreApplication::setApplicationVersion(TOLVANE_VERSION_TEXT);
  QCoreApplication::instance()->setProperty("fileDescription", TOLVANE_FILE_DESCRIPTION);
  QCoreApplication::instance()->setProperty("productName", TOLVANE_PRODUCT_NAME);
}

void EndProcess(int exit_code) {
  std::fflush(nullptr);
  // No destructors: a worker blocked in a send or waiting on the window keeps nothing alive that
  // the exit would tear down under it, and the system closes its connection.
  std::_Exit(exit_code);
}

}  // namespace tolvane::ui
