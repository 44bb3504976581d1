// This platform's sockets beyond the few calls of an upgrade: the listening side, waits and
// endings, for the instrument, the test kit and the benchmarks. They live beside the socket layer
// in socket_posix.cpp and socket_windows.cpp, the only files that include socket headers.
//
// Failures come as the platform's error number (errno, or the Windows Sockets number) in
// std::system_category: message() is the system's text, SocketErrorFromPlatform(value()) the
// condition.
#pragma once

#include <chrono>
#include <cstdint>
#include <system_error>

#include "engine/socket_layer.h"

namespace tolvane {

inline constexpr SocketHandle kNoSocket = -1;  // what -1 and INVALID_SOCKET both are
inline constexpr int kLongestBacklog = -1;     // the longest queue the system allows

// An IPv4 address and port in host order, the first dotted field in the address's top byte.
struct Endpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
};

// Windows Sockets 2.2, once per process, for the programs that listen; nothing to do on POSIX.
std::error_code StartNetwork();

// An IPv4 stream socket bound to `at` (port 0: one the system picks); kNoSocket on failure. A port
// just left is bound again on POSIX; on Windows that option would let a second program take a port
// in use, so it is not set there.
SocketHandle Bind(Endpoint at, std::error_code& error);
// Bound to `at` and listening with a queue of `backlog` connections.
SocketHandle Listen(Endpoint at, int backlog, std::error_code& error);
// Where the socket is bound; the port the system picked.
Endpoint LocalEndpoint(SocketHandle socket);
// The next connection waiting at `listener` (blocks while none waits), and where it comes from.
SocketHandle Accept(SocketHandle listener, Endpoint& peer, std::error_code& error);
// A connection to `to`, waiting as long as the stack does.
SocketHandle Connect(Endpoint to, std::error_code& error);

// True once the socket is readable (data, the peer's close or reset, a connection to accept) or
// writable (a connection begun is established, the send buffer has room); false when `timeout`
// passes first or a signal interrupts the wait.
bool WaitReadable(SocketHandle socket, std::chrono::milliseconds timeout);
bool WaitWritable(SocketHandle socket, std::chrono::milliseconds timeout);

enum class HangUp { kNone, kClosed, kReset };
// Waits at most `timeout`, reading nothing, for the peer to close or reset the connection.
HangUp WaitForHangUp(SocketHandle socket, std::chrono::milliseconds timeout);

// Ends the sending direction: the peer reads the end of the stream, and may still send.
void ShutdownSend(SocketHandle socket) noexcept;
// With `reset`, the connection ends with RST at once (linger 0) instead of an orderly close.
void CloseSocket(SocketHandle socket, bool reset = false) noexcept;

}  // namespace tolvane
