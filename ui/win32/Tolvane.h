// The application object: starts the socket layer, runs the main dialog modally and lets the
// program end as soon as the dialog closes.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/protocol.h"
#include "engine/socket_layer.h"

namespace tolvane::ui {

class CUpgradeApp {
 public:
  explicit CUpgradeApp(SocketLayer& sockets = PlatformSocketLayer(),
                       std::uint16_t port = kUpgradePort);

  // Runs the program: the socket layer's start (on failure a box without owner, and the window is
  // never shown), then the main dialog until it closes.
  void InitInstance();
  // The process exit code: 1 when the socket layer could not start, else 0.
  int ExitInstance() const noexcept { return m_nExitCode; }

 private:
  SocketLayer& m_sockets;
  std::uint16_t m_nPort;
  int m_nExitCode = 0;
};

// The executable's file name without folder and extension: every box's caption.
std::string AppName();

// A box of the utility's kind: exclamation icon, the application's name as caption, owned by
// `owner` (none for null). Returns the button pressed.
int AppMessageBox(HWND owner, std::string_view text, UINT buttons = MB_OK);

// String `id` of the module's string table; empty when there is none.
std::string LoadResourceString(UINT id);

// Ends the process at once with `exit_code`. A worker may still be streaming or waiting for the
// window thread: nothing it uses is torn down under it, and the system closes its connection.
[[noreturn]] void EndProcess(int exit_code);

}  // namespace tolvane::ui
