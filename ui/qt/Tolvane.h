// The application object: starts the socket layer, runs the main dialog modally and lets the
// program end as soon as the dialog closes.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/protocol.h"
#include "engine/socket_layer.h"

namespace tolvane::ui {

class CUpgradeDlg;

class CUpgradeApp {
 public:
  explicit CUpgradeApp(SocketLayer& sockets = PlatformSocketLayer(),
                       std::uint16_t port = kUpgradePort);
  ~CUpgradeApp();

  // Runs the program: the socket layer's start (on failure a box without owner, and the window is
  // never shown), then the main dialog until it closes. Always false: nothing runs afterwards.
  bool InitInstance();
  // The process exit code: 1 when the socket layer could not start, else 0.
  int ExitInstance() const { return m_nExitCode; }

  // Called with the main dialog just before its modal run; lets a test drive the window.
  std::function<void(CUpgradeDlg&)> m_onMainDialog;
  // The main dialog while it runs, else null.
  CUpgradeDlg* m_pMainWnd = nullptr;

 private:
  SocketLayer& m_sockets;
  std::uint16_t m_port;
  int m_nExitCode = 0;
};

// Gives the Qt application the version block's texts.
void SetApplicationInfo();

// Ends the process at once with `exit_code`. A worker may still be streaming or waiting for the
// window thread: nothing it uses is destroyed under it, and the system closes its connection.
[[noreturn]] void EndProcess(int exit_code);

}  // namespace tolvane::ui
