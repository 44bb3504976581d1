// POSIX sockets. errno is translated by name into the conditions the upgrade tells apart.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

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

int Descriptor(SocketHandle socket) noexcept {
  return static_cast<int>(socket);
}

// Waits until `events` are ready; kTimedOut when `timeout` passes first.
SocketError Wait(int fd, short events, Timeout timeout) noexcept {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  for (;;) {
    int wait_ms = -1;
    if (timeout) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      wait_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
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
  bool Start() override { return true; }

  SocketResult<SocketHandle> Create() override {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

  SocketResult<std::size_t> Send(SocketHandle socket, std::span<const char> data) override {
    for (;;) {
      const ssize_t sent = ::send(Descriptor(socket), data.data(), data.size(), MSG_NOSIGNAL);
      if (sent >= 0) return {static_cast<std::size_t>(sent)};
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

  void Close(SocketHandle socket) noexcept override { ::close(Descriptor(socket)); }
};

}  // namespace

SocketLayer& PlatformSocketLayer() {
  static PosixSocketLayer layer;
  return layer;
}

}  // namespace tolvane
