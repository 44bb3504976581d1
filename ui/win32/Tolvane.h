// What only Win32 does for the application: the caption, the message boxes, the string table and
// the end of the process. The application object itself is ui/Tolvane.h's.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace tolvane::ui {

// The executable's file name without folder and extension: every box's caption.
std::string AppName();

// A box of the utility's kind: exclamation icon, the application's name as caption, owned by
// `owner` (none for null). Returns the button pressed.
int AppMessageBox(HWND owner, std::string_view text, UINT buttons = MB_OK);

// Ends the process at once with `exit_code`. A worker may still be streaming or waiting for the
// window thread: nothing it uses is torn down under it, and the system closes its connection.
[[noreturn]] void EndProcess(int exit_code);

}  // namespace tolvane::ui
