#include "socket_layer.h"

namespace tolvane {

WireEndpoint WireEndpoint::From(std::uint32_t address, std::uint16_t port) noexcept {
  return {{static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
           static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)},
          {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)}};
}

SocketError SendAll(SocketLayer& sockets, SocketHandle socket, std::span<const char> data) {
  while (!data.empty()) {
    const auto sent = sockets.Send(socket, data);
    if (!sent.ok()) return sent.error;
    data = data.subspan(sent.value);
  }
  return SocketError::kNone;
}

}  // namespace tolvane
