// The application object: starts the socket layer, runs the main dialog modally and lets the
// program end as soon as the dialog closes.
#pragma once

#include <QMessageBox>
#include <QString>
#include <cstdint>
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
  int ExitInstance() const { return m_nExitCode; }

 private:
  SocketLayer& m_sockets;
  std::uint16_t m_nPort;
  int m_nExitCode = 0;
};

// The executable's file name without folder and extension, so renaming the program renames the
// caption of every box.
QString AppName();

QString FromText(std::string_view text);

// A box of the utility's kind: warning icon, the application name as caption. With an owner the
// box is modal to it (the owner takes no input while the box is up); without one it is modal to
// the whole application. Returns the button pressed.
QMessageBox::StandardButton AppMessageBox(QWidget* owner, std::string_view text,
                                          QMessageBox::StandardButtons buttons = QMessageBox::Ok);

// Gives the Qt application the version block's texts.
void SetApplicationInfo();

// Ends the process at once with `exit_code`. A worker may still be streaming or waiting for the
// window thread: nothing it uses is destroyed under it, and the system closes its connection.
[[noreturn]] void EndProcess(int exit_code);

}  // namespace tolvane::ui
