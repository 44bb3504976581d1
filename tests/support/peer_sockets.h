// The handful of socket calls the in-process test peers make, one source file per platform, so
// that the peers themselves are the same everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolvane::testing::peer_sockets {

using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// A TCP socket bound to `address` (host order) on a port the system picks, returned in `port`.
// Throws std::runtime_error.
Socket Bind(std::uint32_t address, std::uint16_t& port);
void Listen(Socket socket, int backlog);
// A connection to `address` (host order) and `port` begun without waiting for it; kNoSocket when
// no socket could be made.
Socket StartConnect(std::uint32_t address, std::uint16_t port);
bool WaitReadable(Socket socket, int timeout_ms);
bool WaitWritable(Socket socket, int timeout_ms);  // a connection begun is established
Socket Accept(Socket listener);                    // kNoSocket when it fails
// One receive call: the byte count, 0 when the other side closed, negative on failure.
long Receive(Socket socket, char* buffer, std::size_t size);
void Send(Socket socket, std::string_view bytes);  // best effort; never raises a signal
void ResetOnClose(Socket socket);                  // the next Close sends RST instead of FIN
void Close(Socket socket);

}  // namespace tolvane::testing::peer_sockets
