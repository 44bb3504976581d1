// What only Qt does for the application: the caption, the message boxes, the version texts and
// the end of the process. The application object itself is ui/Tolvane.h's.
#pragma once

#include <QMessageBox>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::ui {

// The executable's file name without folder and extension, so renaming the program renames the
// caption of every box.
QString AppName();

QString FromText(std::string_view text);

// A box of the utility's kind: warning icon, the application name as caption. With an owner the
// box is modal to it (the owner takes no input while the box is up); without one it is modal to
// the whole application. Returns the button pressed.
QMessageBox::StandardButton AppMessageBox(QWidget* owner, std::string_view text,
                                          QMessageBox::StandardButtons buttons = QMessageBox::Ok);

// Before QApplication: what is missing when the window could reach no display (Qt would abort),
// or nothing. Only the desktop platforms are looked at; offscreen and the others go on to Qt.
std::optional<std::string> MissingDisplay();

// Gives the Qt application the version block's texts.
void SetApplicationInfo();

// Ends the process at once with `exit_code`. A worker may still be streaming or waiting for the
// window thread: nothing it uses is destroyed under it, and the system closes its connection.
[[noreturn]] void EndProcess(int exit_code);

}  // namespace tolvane::ui
