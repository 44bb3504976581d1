// What both windows share around the upgrade worker: where upgrades go, the address the Upgrade
// command hands over, and how the worker takes its inputs from the dialog before it runs.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/protocol.h"
#include "engine/socket_layer.h"
#include "engine/upgrade_worker.h"

namespace tolvane::ui {

// The instrument address of the next upgrade: written by the Upgrade command while no worker
// runs, read by the worker it starts. Host order, first dotted field in the top byte.
extern std::uint32_t g_dwInstrumentAddress;

// Where upgrades go: the platform's sockets and the instrument's upgrade port, unless a test
// points them at a stand-in.
struct UpgradeTarget {
  SocketLayer* sockets = &PlatformSocketLayer();
  std::uint16_t port = kUpgradePort;
};

// One upgrade on the calling worker thread: the dialog's m_strFirmwarePath and target are read
// once on the window thread through `link`, g_dwInstrumentAddress once here, and the upgrade
// reports through the window's `View` of the same link. Returns the worker's exit code.
template <typename View, typename Link>
unsigned RunWindowUpgrade(std::shared_ptr<Link> link) {
  UpgradeRequest request;
  SocketLayer* sockets = nullptr;
  link->Run([&](auto& dialog) {
    request.firmware_path = dialog.m_strFirmwarePath;
    request.port = dialog.m_target.port;
    sockets = dialog.m_target.sockets;
  });
  if (sockets == nullptr) return 1;  // the window closed before the upgrade began
  request.instrument_address = g_dwInstrumentAddress;
  View view(std::move(link));
  return RunUpgrade(request, *sockets, view).ExitCode();
}

}  // namespace tolvane::ui
