// The utility's message boxes: warning icon, the application name as caption, modal.
#pragma once

#include <QMessageBox>
#include <QString>
#include <string_view>

namespace tolvane::ui {

// The executable's file name without folder and extension, so renaming the program renames the
// caption of every box.
QString AppName();

QString FromText(std::string_view text);

// Shows `text` and returns the button pressed. With an owner the box is modal to it (the owner
// takes no input while the box is up); without one it is modal to the whole application.
QMessageBox::StandardButton AppMessageBox(QWidget* owner, std::string_view text,
                                          QMessageBox::StandardButtons buttons = QMessageBox::Ok);

}  // namespace tolvane::ui
