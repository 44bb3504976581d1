// POSIX sockets. errno is translated by name into the conditions the upgrade tells apart. EINTR
// is retried, except in the waits that the caller bounds itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "platform_sockets.h"
#include "socket_layer.h"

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

std::error_code LastErrorCode() noexcept {
  return {errno, std::system_category()};
}

int Descriptor(SocketHandle socket) noexcept {
  return static_cast<int>(socket);
}

int Milliseconds(std::chrono::milliseconds timeout) noexcept {
  return static_cast<int>(
      std::clamp<std::int64_t>(timeout.count(), 0, std::numeric_limits<int>::max()));
}

// One poll of one socket: the events that came, 0 when none came within `wait_ms` (or a signal
// came first).
short PollOnce(int fd, short events, int wait_ms) noexcept {
  pollfd entry{fd, events, 0};
  return ::poll(&entry, 1, wait_ms) > 0 ? entry.revents : 0;
}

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

sockaddr_in Address(Endpoint endpoint) noexcept {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(endpoint.address);
  address.sin_port = htons(endpoint.port);
  return address;
}

Endpoint FromAddress(const sockaddr_in& address) noexcept {
  return {ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

// Closes `fd` after a failed call, keeping that call's error.
SocketHandle Abandon(int fd, std::error_code& error) noexcept {
  error = LastErrorCode();
  ::close(fd);
  return kNoSocket;
}

int NewSocket() noexcept {
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// A new socket, prepared, on which `call` (bind or connect) to `endpoint` has succeeded.
template <typename Call, typename Prepare>
SocketHandle NewSocketThen(Call call, Endpoint endpoint, Prepare prepare, std::error_code& error) {
  const int fd = NewSocket();
  if (fd < 0) {
    error = LastErrorCode();
    return kNoSocket;
  }
  prepare(fd);
  const sockaddr_in address = Address(endpoint);
  if (call(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Abandon(fd, error);
  }
  error.clear();
  return fd;
}

class PosixSocketLayer final : public SocketLayer {
 public:
  bool Start() override { return true; }

  SocketResult<SocketHandle> Create() override {
    const int fd = NewSocket();
    if (fd < 0) return {0, LastError()};
    return {fd};
  }

  SocketError Connect(SocketHandle socket, const WireEndpoint& to, Timeout timeout) override {
    if (to.Unavailable()) return SocketError::kAddressNotAvailable;

    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    std::memcpy(&destination.sin_addr, to.address.data(), to.address.size());
    std::memcpy(&destination.sin_port, to.port.data(), to.port.size());

    const int fd = Descriptor(socket);
    const int flags = timeout ? ::fcntl(fd, F_GETFL) : 0;
    if (timeout && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return LastError();

    SocketError result = SocketError::kNone;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&destination), sizeof destination) != 0) {
      // Interrupted or non-blocking, the attempt goes on in the background.
      result = errno == EINTR || errno == EINPROGRESS ? FinishConnect(fd, timeout) : LastError();
    }
    if (timeout && ::fcntl(fd, F_SETFL, flags) != 0 && result == SocketError::kNone) {
      result = LastError();
    }
    return result;
  }

  SocketError LimitSendWaits(SocketHandle socket, std::chrono::milliseconds limit) override {
    const auto ms = std::max<std::int64_t>(limit.count(), 1);  // zero would mean no limit
    const timeval wait{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    if (::setsockopt(Descriptor(socket), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0) {
      return LastError();
    }
    return SocketError::kNone;
  }

  SocketResult<std::size_t> Send(SocketHandle socket, std::span<const char> data) override {
    for (;;) {
      const ssize_t sent = ::send(Descriptor(socket), data.data(), data.size(), MSG_NOSIGNAL);
      if (sent >= 0) return {static_cast<std::size_t>(sent)};
      // A blocking socket says EAGAIN only when its send time limit passed without progress.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, SocketError::kTimedOut};
      if (errno != EINTR) return {0, LastError()};
    }
  }

  SocketResult<std::size_t> Receive(SocketHandle socket, std::span<char> buffer,
                                    Timeout timeout) override {
    const int fd = Descriptor(socket);
    if (timeout) {
      if (const auto waited = Wait(fd, POLLIN, timeout); waited != SocketError::kNone) {
        return {0, waited};
      }
    }
    for (;;) {
      const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (received >= 0) return {static_cast<std::size_t>(received)};
      if (errno != EINTR) return {0, LastError()};
    }
  }

  SocketError FinishSending(SocketHandle socket, Timeout stall_limit) override {
    const int fd = Descriptor(socket);
    if (::shutdown(fd, SHUT_WR) != 0) return LastError();
    // What the peer has not acknowledged yet, our FIN included; no event tells when it shrinks, so
    // it is looked at again after pauses that grow from a millisecond to kLongestPause.
    constexpr auto kLongestPause = std::chrono::milliseconds(20);
    auto pause = std::chrono::milliseconds(1);
    int outstanding = std::numeric_limits<int>::max();
    auto progressed = std::chrono::steady_clock::now();
    bool peer_closed = false;
    for (;;) {
      if (const auto error = DrainReceived(fd, peer_closed); error != SocketError::kNone) {
        return error;
      }
      int unacknowledged = 0;
      if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0) return LastError();
      if (unacknowledged == 0) return SocketError::kNone;
      const auto now = std::chrono::steady_clock::now();
      if (unacknowledged < outstanding) {
        outstanding = unacknowledged;
        progressed = now;
      } else if (stall_limit && now - progressed >= *stall_limit) {
        return SocketError::kTimedOut;
      }
      // Woken early by the peer's bytes while it may still send any.
      pollfd entry{fd, POLLIN, 0};
      ::poll(&entry, peer_closed ? 0 : 1, static_cast<int>(pause.count()));
      pause = std::min(pause * 2, kLongestPause);
    }
  }

  void Close(SocketHandle socket) noexcept override { CloseSocket(socket); }

 private:
  // Reads and drops what the peer has sent so far, and notes its close. A reset is an error; once
  // the peer has closed, a receive tells of none, so the socket's pending error is asked for.
  static SocketError DrainReceived(int fd, bool& peer_closed) noexcept {
    char scratch[4096];
    for (;;) {
      const ssize_t received = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
      if (received > 0) continue;
      if (received == 0) {
        peer_closed = true;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return LastError();
        return error == 0 ? SocketError::kNone : SocketErrorFromPlatform(error);
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) return SocketError::kNone;
      if (errno != EINTR) return LastError();
    }
  }
};

}  // namespace

SocketLayer& PlatformSocketLayer() {
  static PosixSocketLayer layer;
  return layer;
}

std::error_code StartNetwork() {
  return {};
}

SocketHandle Bind(Endpoint at, std::error_code& error) {
  return NewSocketThen(
      ::bind, at,
      [](int fd) {
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      },
      error);
}

SocketHandle Listen(Endpoint at, int backlog, std::error_code& error) {
  const SocketHandle socket = Bind(at, error);
  if (socket == kNoSocket) return kNoSocket;
  if (::listen(Descriptor(socket), backlog == kLongestBacklog ? SOMAXCONN : backlog) != 0) {
    return Abandon(Descriptor(socket), error);
  }
  return socket;
}

Endpoint LocalEndpoint(SocketHandle socket) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(Descriptor(socket), reinterpret_cast<sockaddr*>(&local), &length);
  return FromAddress(local);
}

SocketHandle Accept(SocketHandle listener, Endpoint& peer, std::error_code& error) {
  sockaddr_in from{};
  for (;;) {
    socklen_t length = sizeof from;
    const int fd =
        ::accept4(Descriptor(listener), reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
    if (fd >= 0) {
      peer = FromAddress(from);
      error.clear();
      return fd;
    }
    if (errno != EINTR) {
      error = LastErrorCode();
      return kNoSocket;
    }
  }
}

SocketHandle Connect(Endpoint to, std::error_code& error) {
  return NewSocketThen(
      ::connect, to, [](int) {}, error);
}

bool WaitReadable(SocketHandle socket, std::chrono::milliseconds timeout) {
  return PollOnce(Descriptor(socket), POLLIN, Milliseconds(timeout)) != 0;
}

bool WaitWritable(SocketHandle socket, std::chrono::milliseconds timeout) {
  return PollOnce(Descriptor(socket), POLLOUT, Milliseconds(timeout)) != 0;
}

HangUp WaitForHangUp(SocketHandle socket, std::chrono::milliseconds timeout) {
  short hang_up = POLLHUP;
#ifdef POLLRDHUP
  hang_up |= POLLRDHUP;
#endif
  const short events = PollOnce(Descriptor(socket), hang_up, Milliseconds(timeout));
  if ((events & POLLERR) != 0) return HangUp::kReset;
  return (events & hang_up) != 0 ? HangUp::kClosed : HangUp::kNone;
}

void ShutdownSend(SocketHandle socket) noexcept {
  ::shutdown(Descriptor(socket), SHUT_WR);
}

void CloseSocket(SocketHandle socket, bool reset) noexcept {
  if (reset) {
    const linger at_once{1, 0};
    ::setsockopt(Descriptor(socket), SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
  }
  ::close(Descriptor(socket));
}

}  // namespace tolvane
