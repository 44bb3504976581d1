// One connection of a client of our own making, for what tolvane-cli never does: trickling,
// stopping half-way, resetting, or sending what is not a request at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/socket_layer.h"

namespace tolvane::testing {

// A socket of this platform's layer, started, connected to `to`; kNoSocket with the condition in
// `error` when it could not be.
SocketHandle ConnectTo(Endpoint to, SocketError& error);

class RawClient {
 public:
  // Connects to `address` (dotted, in 127.0.0.0/8) and `port` at once, waiting for the answer.
  RawClient(const std::string& address, std::uint16_t port);
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() { Close(); }

  bool connected() const { return connected_; }

  // All of `bytes`; false once the connection fails.
  bool Send(std::string_view bytes);
  // Image bytes without waiting, until the connection holds no more.
  void SendUntilFull();

  // What one receive call gets within `patience`.
  std::string ReceiveOnce(std::chrono::milliseconds patience = std::chrono::seconds(5));
  // Everything until the other side closes; none if it does not close within `patience`.
  std::optional<std::string> ReceiveUntilClosed(
      std::chrono::milliseconds patience = std::chrono::seconds(5));

  // With `reset`, ends with RST rather than FIN.
  void Close(bool reset = false);

 private:
  std::intptr_t socket_;
  bool connected_ = false;
};

}  // namespace tolvane::testing
