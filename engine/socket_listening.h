// The listening side of the network and the waits that a server needs, for the simulated
// instrument, the test kit and the benchmarks; an upgrade never uses them. Beside the socket layer,
// over the same endpoint type and the same platform files.
#pragma once

#include <chrono>
#include <system_error>

#include "engine/socket_layer.h"

namespace tolvane {

// Failures come as the platform's error number (errno, or the Windows Sockets number) in
// std::system_category: message() is the system's text, SocketErrorFromPlatform(value()) the
// condition. The layer must have been started.

inline constexpr int kLongestBacklog = -1;  // the longest queue the system allows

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
// Whether `socket` is reset (linger 0) when the process ends without closing it; CloseSocket
// says for itself how it closes.
void ResetOnClose(SocketHandle socket, bool reset) noexcept;

}  // namespace tolvane
