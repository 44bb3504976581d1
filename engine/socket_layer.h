// The network, as everything of ours uses it: the few socket calls an upgrade makes, behind one
// interface so that tests can script every failure, and beside them the listening side and the
// waits that the instrument, the test kit and the benchmarks need. One endpoint type for all.
// Each platform's sockets live in socket_posix.cpp or socket_windows.cpp, over what both share in
// socket_layer.cpp; no other file includes socket headers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>

namespace tolvane {

// Failure conditions of the socket calls, numbered as Windows Sockets numbers them (10000 plus the
// BSD error number of the same name). POSIX layers translate errno into these.
enum class SocketError : int {
  kNone = 0,
  kUnrecognised = -1,            // any condition the upgrade does not tell apart
  kWouldBlock = 10035,           // WSAEWOULDBLOCK: a send found no room; wait, then send again
  kNoMoreDescriptors = 10024,    // WSAEMFILE
  kAddressNotAvailable = 10049,  // WSAEADDRNOTAVAIL
  kNetworkDown = 10050,          // WSAENETDOWN
  kNetworkUnreachable = 10051,   // WSAENETUNREACH
  kNetworkReset = 10052,         // WSAENETRESET
  kConnectionAborted = 10053,    // WSAECONNABORTED
  kConnectionReset = 10054,      // WSAECONNRESET
  kNoBufferSpace = 10055,        // WSAENOBUFS
  kTimedOut = 10060,             // WSAETIMEDOUT
  kConnectionRefused = 10061,    // WSAECONNREFUSED
  kHostDown = 10064,             // WSAEHOSTDOWN
  kHostUnreachable = 10065,      // WSAEHOSTUNREACH
};

using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;  // what -1 and INVALID_SOCKET both are

using Timeout = std::optional<std::chrono::milliseconds>;  // empty: wait as long as the stack does

// An IPv4 address and port in host order, the first dotted field in the address's top byte. The
// socket calls put both into network order, so that the first field is the first byte on the wire.
struct Endpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;

  // Address 0.0.0.0 or port 0: Windows Sockets fails both as not available, where other stacks
  // would take 0.0.0.0 for this host. An instrument is never there.
  bool Unavailable() const noexcept { return address == 0 || port == 0; }
  bool operator==(const Endpoint&) const = default;
};

template <typename T>
struct SocketResult {
  T value{};
  SocketError error = SocketError::kNone;
  bool ok() const noexcept { return error == SocketError::kNone; }
};

// One look at a connection from our side, taken without waiting and without reading anything.
struct ConnectionLook {
  enum class Stage {
    kOpen,             // our end of the stream is not sent yet
    kEndSent,          // our end is out, not every byte of ours acknowledged yet
    kEndAcknowledged,  // every byte of ours and our end acknowledged by the peer's TCP
    kClosed,           // over: both ends closed and acknowledged, or reset (see `error`)
  };
  Stage stage = Stage::kOpen;
  // Bytes of ours that the peer's TCP has acknowledged since the connection began; none where the
  // system does not tell.
  std::optional<std::uint64_t> acknowledged;
  // The failure that ended the connection, such as a reset; taken off the socket by this look.
  SocketError error = SocketError::kNone;
};

enum class Closing {
  kOrderly,  // the peer reads the end of the stream after every byte we sent
  kReset,    // RST at once: bytes still unsent are dropped and the peer learns now
};

class SocketLayer {
 public:
  virtual ~SocketLayer() = default;

  // Prepares the platform's sockets once per process: on Windows, Windows Sockets 1.1 and that
  // version only. The reason when they cannot be used.
  virtual std::error_code Start() = 0;
  // An IPv4 stream socket, not bound; its calls wait as each says, never longer.
  virtual SocketResult<SocketHandle> Create() = 0;
  // Once connected, a connection that is never closed through Close (the process ends) is reset.
  virtual SocketError Connect(SocketHandle socket, Endpoint to, Timeout timeout) = 0;
  // One send call that does not wait: accepts at least one byte of a non-empty buffer, or fails
  // with kWouldBlock while the connection has no room. Never raises SIGPIPE.
  virtual SocketResult<std::size_t> Send(SocketHandle socket, std::span<const char> data) = 0;
  // Waits at most `timeout` for room to send; true once there is some (or the connection failed,
  // which the next send tells).
  virtual bool AwaitRoom(SocketHandle socket, std::chrono::milliseconds timeout) = 0;
  // One receive call, after waiting at most `timeout` for something to read (none: as long as it
  // takes; zero: not at all); kTimedOut when nothing came. 0 bytes means the peer closed.
  virtual SocketResult<std::size_t> Receive(SocketHandle socket, std::span<char> buffer,
                                            Timeout timeout) = 0;
  // Ends our sending direction: the peer reads the end of the stream, and may still send.
  virtual SocketError ShutdownSend(SocketHandle socket) = 0;
  virtual ConnectionLook Look(SocketHandle socket) = 0;
  virtual void Close(SocketHandle socket, Closing how) noexcept = 0;
};

// The condition an error number of this platform's sockets stands for: errno on POSIX, the
// Windows Sockets number on Windows; kUnrecognised for any the upgrade does not tell apart.
SocketError SocketErrorFromPlatform(int error) noexcept;

// This platform's sockets; one instance serves every thread.
SocketLayer& PlatformSocketLayer();

// Sends the whole buffer, however many send calls and waits for room the platform needs for it.
SocketError SendAll(SocketLayer& sockets, SocketHandle socket, std::span<const char> data);

// ---- The listening side and the waits, beside the layer ----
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
// Whether a close of `socket`, by CloseSocket without `reset` or by the end of the process, resets.
void ResetOnClose(SocketHandle socket, bool reset) noexcept;

}  // namespace tolvane
