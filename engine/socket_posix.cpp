// POSIX sockets. errno is translated by name into the conditions the upgrade tells apart. EINTR
// is retried, except in the waits that the caller bounds itself.
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>
#include <limits>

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

class PosixSocketLayer final : public SocketLayer {
 public:
  std::error_code Start() override { return {}; }  // nothing to start here

  SocketResult<SocketHandle> Create() override {
    const int fd = native::NewSocket();
    if (fd < 0) return {0, LastError()};
    return {fd};
  }

  SocketError Connect(SocketHandle socket, Endpoint to, Timeout timeout) override {
    if (to.Unavailable()) return SocketError::kAddressNotAvailable;
    const sockaddr_in destination = native::Address(to);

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
