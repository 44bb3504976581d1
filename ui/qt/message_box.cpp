/*
 * Builds the utility's message boxes: AppMessageBox takes its caption from AppName, turns the
 * UTF-8 text into a QString with FromText, and shows a modal warning box.
 */
#include "ui/qt/message_box.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>

namespace tolvane::ui {

QString AppName() {
  const QStringList arguments = QCoreApplication::arguments();
  const QString program =
      arguments.isEmpty() ? QCoreApplication::applicationFilePath() : arguments.first();
  // completeBaseName drops only the last suffix, so /opt/tool/tolvane.bin gives tolvane and
  // a.b.bin gives a.b.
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

}  // namespace tolvane::ui
