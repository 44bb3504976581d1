// One upgrade connection of the simulated instrument, from accept to close: the request, the
// answer its fault plan gives, the size digits and the image, each limit of the service, and the
// line that reports it all.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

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

// What the test kit's loopback peer adds to a session on top of its fault plan: it records what
// came and has a few knobs of its own. The instrument passes none.
class SessionHooks {
 public:
  virtual ~SessionHooks() = default;
  // The request as read (fewer bytes when the client sent something else).
  virtual void Requested(std::string_view /*request*/) {}
  // How much of the reply goes out at first; the rest is for UploadEnded to send.
  virtual std::size_t ReplyPart(std::string_view reply) { return reply.size(); }
  // The bytes after the request, as each receive got them.
  virtual void Received(SocketHandle /*socket*/, std::string_view /*bytes*/) {}
  // Whether a stall sends the byte that turns the client's later close into a reset.
  virtual bool StallSendsAByte() { return true; }
  // The upload has ended, the connection not closed yet; `client_reset`: the client reset it.
  virtual void UploadEnded(SocketHandle /*socket*/, bool /*client_reset*/) {}
};

// Serves `socket` to its end and closes it; the line that reports the connection. `label` comes
// first on every line about it ("[N] ADDR:PORT ", the number and the address served), `peer` is
// where the client is.
std::string ServeUpgrade(const ServiceOptions& options, ServiceOutput& output, SaveFolder* save,
                         SocketHandle socket, std::string label, std::string peer,
                         SessionHooks* hooks = nullptr);

}  // namespace tolvane
