/*
 * Starts the socket layer, then runs the main dialog; a failed start shows its box instead.
 */
#include "ui/Tolvane.h"

#include "res/resource.h"

namespace tolvane::ui {

void CUpgradeApp::InitInstance() {
  if (m_sockets.Start()) {
    ShowStartupFailure(LoadResourceString(res::IDS_SOCKET_INIT_FAILED));
    // Read back by ExitInstance as the process exit code.
    m_nExitCode = 1;
    return;
  }
  RunMainDialog({&m_sockets, m_nPort});
}

}  // namespace tolvane::ui
