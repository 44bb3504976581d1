// The application object: starts the socket layer, runs the main dialog modally and lets the
// program end as soon as the dialog closes. Written once; the few things only a toolkit can do
// are the functions below, which each toolkit's Tolvane.cpp defines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ui/UpgradeDialog.h"

namespace tolvane::ui {

class CUpgradeApp {
 public:
  explicit CUpgradeApp(SocketLayer& sockets = PlatformSocketLayer(),
                       std::uint16_t port = kUpgradePort)
      : m_sockets(sockets), m_nPort(port) {}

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

// Each toolkit's part of the start: string `id` of the resources (empty when there is none), a box
// of the utility's kind with no owner, and the main dialog run modally until it closes.
std::string LoadResourceString(unsigned id);
void ShowStartupFailure(std::string_view text);
void RunMainDialog(UpgradeTarget target);

}  // namespace tolvane::ui
