// One upgrade connection of the simulated instrument, from accept to close: the request, the
// answer its fault plan gives, the size digits and the image, each limit of the service, and the
// line that reports it all.
#pragma once

#include <chrono>
#include <string>

#include "engine/socket_layer.h"
#include "instrument/save_folder.h"
#include "instrument/service_options.h"
#include "instrument/service_output.h"

namespace tolvane {

// Every wait of the service lasts at most this long, so that Ctrl-C and the limits are noticed
// even when a signal lands just before a call.
inline constexpr auto kTick = std::chrono::milliseconds(200);

// How a send or an accept learns that the client has reset the connection (a receive sees only
// kConnectionReset).
inline bool IsReset(SocketError error) {
  return error == SocketError::kConnectionReset || error == SocketError::kConnectionAborted;
}

// Serves `socket` to its end and closes it; the line that reports the connection. `label` comes
// first on every line about it ("[N] ADDR:PORT ", the number and the address served), `peer` is
// where the client is.
std::string ServeUpgrade(const ServiceOptions& options, ServiceOutput& output, SaveFolder* save,
                         SocketHandle socket, std::string label, std::string peer);

}  // namespace tolvane
