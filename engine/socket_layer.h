// The network as a client uses it: the few socket calls an upgrade makes, behind one interface so
// that tests can script every failure. The listening side that the instrument, the test kit and
// the benchmarks need is in socket_listening.h, over the same endpoint type. Each platform's
// sockets live in socket_linux.cpp or socket_windows.cpp, over what both share in socket_layer.cpp;
// no other file includes socket headers.
#pragma once

#include <array>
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

// An Ethernet (link-layer) address, as the system's neighbour table holds it.
using HardwareAddress = std::array<std::uint8_t, 6>;

// What the system's neighbour table (ARP) holds for the peer of a connection.
struct PeerHardwareAddress {
  enum class Missing {
    kNoEntry,     // none for the peer's address: a routed address, reached through a gateway
    kLoopback,    // the peer is this computer: a loopback address, or one of its own
    kIncomplete,  // an entry still unresolved, or without a link-layer address
    kUnreadable,  // the table could not be read
  };
  std::optional<HardwareAddress> address;
  Missing missing = Missing::kNoEntry;  // why there is no address, when there is none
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
  // The hardware address of the connected peer, from the neighbour table; never sends anything.
  virtual PeerHardwareAddress LookUpPeer(SocketHandle socket) = 0;
  virtual void Close(SocketHandle socket, Closing how) noexcept = 0;
};

// The condition an error number of this platform's sockets stands for: errno on POSIX, the
// Windows Sockets number on Windows; kUnrecognised for any the upgrade does not tell apart.
SocketError SocketErrorFromPlatform(int error) noexcept;

// This platform's sockets; one instance serves every thread.
SocketLayer& PlatformSocketLayer();

// Sends the whole buffer, however many send calls and waits for room the platform needs for it.
SocketError SendAll(SocketLayer& sockets, SocketHandle socket, std::span<const char> data);

}  // namespace tolvane
