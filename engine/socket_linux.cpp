// Linux sockets. errno is translated by name into the conditions the upgrade tells apart. EINTR
// is retried, except in the waits that the caller bounds itself.
// The kernel's own tcp_info, which tells the bytes acknowledged; the C library's copy does not.
#include <ifaddrs.h>
#include <linux/tcp.h>
#include <net/if_arp.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include "engine/socket_listening.h"
#include "engine/socket_native.h"

namespace tolvane {

SocketError SocketErrorFromPlatform(int error) noexcept {
  switch (error) {
    case EMFILE:
    case ENFILE:
      return SocketError::kNoMoreDescriptors;
    case EADDRNOTAVAIL:
      return SocketError::kAddressNotAvailable;
    case ENETDOWN:
      return SocketError::kNetworkDown;
    case ENETUNREACH:
      return SocketError::kNetworkUnreachable;
    case ENETRESET:
      return SocketError::kNetworkReset;
    case ECONNABORTED:
      return SocketError::kConnectionAborted;
    case ECONNRESET:
    case EPIPE:  // writing to a connection the instrument has reset
      return SocketError::kConnectionReset;
    case ENOBUFS:
    case ENOMEM:
      return SocketError::kNoBufferSpace;
    case ETIMEDOUT:
      return SocketError::kTimedOut;
    case ECONNREFUSED:
      return SocketError::kConnectionRefused;
    case EHOSTDOWN:
      return SocketError::kHostDown;
    case EHOSTUNREACH:
      return SocketError::kHostUnreachable;
    default:
      return SocketError::kUnrecognised;
  }
}

namespace {

SocketError LastError() noexcept {
  return SocketErrorFromPlatform(errno);
}

int Descriptor(SocketHandle socket) noexcept {
  return static_cast<int>(socket);
}

using native::Milliseconds;

// Waits until `events` are ready; kTimedOut when `timeout` passes first.
SocketError Wait(int fd, short events, Timeout timeout) noexcept {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  for (;;) {
    int wait_ms = -1;
    if (timeout) {
      wait_ms = Milliseconds(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
    }
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, wait_ms);
    if (ready > 0) return SocketError::kNone;
    if (ready == 0) return SocketError::kTimedOut;
    if (errno != EINTR) return LastError();
  }
}

// The outcome of a connect that did not finish at once.
SocketError FinishConnect(int fd, Timeout timeout) noexcept {
  if (const auto waited = Wait(fd, POLLOUT, timeout); waited != SocketError::kNone) return waited;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return LastError();
  return error == 0 ? SocketError::kNone : SocketErrorFromPlatform(error);
}

// The stage of a connection in the kernel's TCP state numbers (its tcp_states.h, which is not
// exported to programs).
ConnectionLook::Stage StageOf(std::uint8_t tcp_state) noexcept {
  using Stage = ConnectionLook::Stage;
  enum : std::uint8_t {
    kFinWait1 = 4,
    kFinWait2,
    kTimeWait,
    kClose,
    kCloseWait,
    kLastAck,
    kListen,
    kClosing
  };
  switch (tcp_state) {
    case kFinWait1:
    case kClosing:
    case kLastAck:
      return Stage::kEndSent;
    case kFinWait2:
    case kTimeWait:
      return Stage::kEndAcknowledged;
    case kClose:
      return Stage::kClosed;
    default:
      return Stage::kOpen;
  }
}

using Missing = PeerHardwareAddress::Missing;

// The name of the interface that holds `local`; empty when none does.
std::string InterfaceHolding(in_addr local) {
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) return {};
  std::string name;
  for (const ifaddrs* at = interfaces; at != nullptr && name.empty(); at = at->ifa_next) {
    if (at->ifa_addr != nullptr && at->ifa_addr->sa_family == AF_INET &&
        reinterpret_cast<const sockaddr_in*>(at->ifa_addr)->sin_addr.s_addr == local.s_addr) {
      name = at->ifa_name;
    }
  }
  ::freeifaddrs(interfaces);
  return name;
}

// The entry for `peer` on `device` (any, when empty) in the kernel's ARP table, as /proc/net/arp
// shows it to this network namespace: a heading, then "IP-ADDRESS HW-TYPE FLAGS HW-ADDRESS MASK
// DEVICE" a line.
PeerHardwareAddress NeighbourOf(in_addr peer, const std::string& device) {
  std::FILE* const table = std::fopen("/proc/net/arp", "re");
  if (table == nullptr) return {{}, Missing::kUnreadable};
  PeerHardwareAddress found{{}, Missing::kNoEntry};
  char line[512];
  const bool heading = std::fgets(line, sizeof line, table) != nullptr;
  while (heading && !found.address && std::fgets(line, sizeof line, table) != nullptr) {
    char ip[64], hardware[64], mask[64], name[64];
    unsigned type = 0, flags = 0;
    in_addr address{};
    if (std::sscanf(line, "%63s %x %x %63s %63s %63s", ip, &type, &flags, hardware, mask, name) !=
            6 ||
        ::inet_pton(AF_INET, ip, &address) != 1 || address.s_addr != peer.s_addr ||
        (!device.empty() && device != name)) {
      continue;
    }
    HardwareAddress bytes{};
    int end = 0;
    if ((flags & ATF_COM) != 0 && type == ARPHRD_ETHER &&
        std::sscanf(hardware, "%2hhx:%2hhx:%2hhx:%2hhx:%2hhx:%2hhx%n", &bytes[0], &bytes[1],
                    &bytes[2], &bytes[3], &bytes[4], &bytes[5], &end) == 6 &&
        hardware[end] == '\0') {
      found.address = bytes;
    } else {
      found.missing = Missing::kIncomplete;
    }
  }
  std::fclose(table);
  return found;
}

// Sockets are non-blocking from the start: every wait is a poll of our own, bounded as the
// caller says, so that a send never blocks past what the caller can watch.
class PosixSocketLayer final : public SocketLayer {
 public:
  std::error_code Start() override { return {}; }  // nothing to start here

  SocketResult<SocketHandle> Create() override {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return {0, LastError()};
    return {fd};
  }

  SocketError Connect(SocketHandle socket, Endpoint to, Timeout timeout) override {
    if (to.Unavailable()) return SocketError::kAddressNotAvailable;
    const sockaddr_in destination = native::Address(to);
    const int fd = Descriptor(socket);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&destination), sizeof destination) != 0) {
      // Interrupted or in progress, the attempt goes on in the background.
      if (errno != EINTR && errno != EINPROGRESS) return LastError();
      if (const auto error = FinishConnect(fd, timeout); error != SocketError::kNone) return error;
    }
    ResetOnClose(socket, true);
    return SocketError::kNone;
  }

  SocketResult<std::size_t> Send(SocketHandle socket, std::span<const char> data) override {
    for (;;) {
      const ssize_t sent =
          ::send(Descriptor(socket), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) return {static_cast<std::size_t>(sent)};
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, SocketError::kWouldBlock};
      if (errno != EINTR) return {0, LastError()};
    }
  }

  bool AwaitRoom(SocketHandle socket, std::chrono::milliseconds timeout) override {
    pollfd entry{Descriptor(socket), POLLOUT, 0};
    return ::poll(&entry, 1, Milliseconds(timeout)) > 0;
  }

  SocketResult<std::size_t> Receive(SocketHandle socket, std::span<char> buffer,
                                    Timeout timeout) override {
    const int fd = Descriptor(socket);
    for (;;) {
      if (const auto waited = Wait(fd, POLLIN, timeout); waited != SocketError::kNone) {
        return {0, waited};
      }
      const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (received >= 0) return {static_cast<std::size_t>(received)};
      // Readable, yet nothing to read: woken for nothing, so wait again (a wait of zero ends).
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (timeout && timeout->count() == 0) return {0, SocketError::kTimedOut};
        continue;
      }
      if (errno != EINTR) return {0, LastError()};
    }
  }

  SocketError ShutdownSend(SocketHandle socket) override {
    return ::shutdown(Descriptor(socket), SHUT_WR) == 0 ? SocketError::kNone : LastError();
  }

  ConnectionLook Look(SocketHandle socket) override {
    const int fd = Descriptor(socket);
    ConnectionLook look;
    // The state first, then the pending error: a reset between the two shows as the error, never
    // as a closed connection without one.
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
      look.error = LastError();
      return look;
    }
    look.stage = StageOf(info.tcpi_state);
    if (length >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
      // The count starts with the acknowledgement of our SYN, which is no byte of ours.
      look.acknowledged = info.tcpi_bytes_acked > 0 ? info.tcpi_bytes_acked - 1 : 0;
    }
    int error = 0;
    length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) look.error = SocketErrorFromPlatform(error);
    return look;
  }

  PeerHardwareAddress LookUpPeer(SocketHandle socket) override {
    sockaddr_in local{}, peer{};
    if (!native::ConnectionEnds(Descriptor(socket), local, peer)) return {{}, Missing::kUnreadable};
    if (native::WithinThisComputer(local, peer)) return {{}, Missing::kLoopback};
    return NeighbourOf(peer.sin_addr, InterfaceHolding(local.sin_addr));
  }

  void Close(SocketHandle socket, Closing how) noexcept override {
    CloseSocket(socket, how == Closing::kReset);
  }
};

}  // namespace

SocketLayer& PlatformSocketLayer() {
  static PosixSocketLayer layer;
  return layer;
}

HangUp WaitForHangUp(SocketHandle socket, std::chrono::milliseconds timeout) {
  short hang_up = POLLHUP;
#ifdef POLLRDHUP
  hang_up |= POLLRDHUP;
#endif
  pollfd entry{Descriptor(socket), hang_up, 0};
  if (::poll(&entry, 1, Milliseconds(timeout)) <= 0) return HangUp::kNone;
  if ((entry.revents & POLLERR) != 0) return HangUp::kReset;
  return (entry.revents & hang_up) != 0 ? HangUp::kClosed : HangUp::kNone;
}

}  // namespace tolvane
