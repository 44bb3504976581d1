// The few socket calls an upgrade makes, behind one interface so that each platform's sockets live
// in one file and tests can script every failure.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tolvane {

// Failure conditions of the socket calls, numbered as Windows Sockets numbers them (10000 plus the
// BSD error number of the same name). POSIX layers translate errno into these.
enum class SocketError : int {
  kNone = 0,
  kUnrecognised = -1,            // any condition the upgrade does not tell apart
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
using Timeout = std::optional<std::chrono::milliseconds>;  // empty: wait as long as the stack does

// An IPv4 destination exactly as it goes into the connect call: network byte order.
struct WireEndpoint {
  std::array<std::uint8_t, 4> address{};
  std::array<std::uint8_t, 2> port{};

  // `address` is host order with the first dotted field in the top byte.
  static WireEndpoint From(std::uint32_t address, std::uint16_t port) noexcept;
  // Address 0.0.0.0 or port 0: Windows Sockets fails both as not available, where other stacks
  // would take 0.0.0.0 for this host. An instrument is never there.
  bool Unavailable() const noexcept {
    return address == decltype(address){} || port == decltype(port){};
  }
  bool operator==(const WireEndpoint&) const = default;
};

template <typename T>
struct SocketResult {
  T value{};
  SocketError error = SocketError::kNone;
  bool ok() const noexcept { return error == SocketError::kNone; }
};

class SocketLayer {
 public:
  virtual ~SocketLayer() = default;

  // Prepares the platform's sockets once per process; false when they cannot be used.
  virtual bool Start() = 0;
  // An IPv4 stream socket, blocking, no options set, not bound.
  virtual SocketResult<SocketHandle> Create() = 0;
  virtual SocketError Connect(SocketHandle socket, const WireEndpoint& to, Timeout timeout) = 0;
  // From now on a send call that makes no progress for `limit` fails with kTimedOut; without it,
  // a send waits as long as the connection stays up.
  virtual SocketError LimitSendWaits(SocketHandle socket, std::chrono::milliseconds limit) = 0;
  // One send call: accepts at least one byte of a non-empty buffer or fails. Never raises SIGPIPE.
  virtual SocketResult<std::size_t> Send(SocketHandle socket, std::span<const char> data) = 0;
  // One receive call; 0 bytes means the peer closed the connection.
  virtual SocketResult<std::size_t> Receive(SocketHandle socket, std::span<char> buffer,
                                            Timeout timeout) = 0;
  // The orderly end of what was sent: ends the sending direction, reads and drops whatever the peer
  // sends, and returns once the peer's TCP has acknowledged every byte, or the peer has closed
  // cleanly. A close with bytes unread would be a reset, which throws away whatever of ours is
  // still on its way. kTimedOut when the acknowledgements make no progress for `stall_limit`.
  virtual SocketError FinishSending(SocketHandle socket, Timeout stall_limit) = 0;
  virtual void Close(SocketHandle socket) noexcept = 0;
};

// The condition an error number of this platform's sockets stands for: errno on POSIX, the
// Windows Sockets number on Windows; kUnrecognised for any the upgrade does not tell apart.
SocketError SocketErrorFromPlatform(int error) noexcept;

// This platform's sockets; one instance serves every thread.
SocketLayer& PlatformSocketLayer();

// Sends the whole buffer, however many send calls the platform needs for it.
SocketError SendAll(SocketLayer& sockets, SocketHandle socket, std::span<const char> data);

}  // namespace tolvane
