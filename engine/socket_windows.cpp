// Windows Sockets. The conditions are Windows Sockets numbers already, read with WSAGetLastError
// right after the failing call; sends never raise a signal here.
#include <winsock2.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "socket_layer.h"

namespace tolvane {

static_assert(static_cast<int>(SocketError::kNoMoreDescriptors) == WSAEMFILE);
static_assert(static_cast<int>(SocketError::kAddressNotAvailable) == WSAEADDRNOTAVAIL);
static_assert(static_cast<int>(SocketError::kNetworkDown) == WSAENETDOWN);
static_assert(static_cast<int>(SocketError::kNetworkUnreachable) == WSAENETUNREACH);
static_assert(static_cast<int>(SocketError::kNetworkReset) == WSAENETRESET);
static_assert(static_cast<int>(SocketError::kConnectionAborted) == WSAECONNABORTED);
static_assert(static_cast<int>(SocketError::kConnectionReset) == WSAECONNRESET);
static_assert(static_cast<int>(SocketError::kNoBufferSpace) == WSAENOBUFS);
static_assert(static_cast<int>(SocketError::kTimedOut) == WSAETIMEDOUT);
static_assert(static_cast<int>(SocketError::kConnectionRefused) == WSAECONNREFUSED);
static_assert(static_cast<int>(SocketError::kHostDown) == WSAEHOSTDOWN);
static_assert(static_cast<int>(SocketError::kHostUnreachable) == WSAEHOSTUNREACH);

SocketError SocketErrorFromPlatform(int error) noexcept {
  switch (error) {
    case WSAEMFILE:
    case WSAEADDRNOTAVAIL:
    case WSAENETDOWN:
    case WSAENETUNREACH:
    case WSAENETRESET:
    case WSAECONNABORTED:
    case WSAECONNRESET:
    case WSAENOBUFS:
    case WSAETIMEDOUT:
    case WSAECONNREFUSED:
    case WSAEHOSTDOWN:
    case WSAEHOSTUNREACH:
      return static_cast<SocketError>(error);
    default:  // 0 included: a failed call never reads as success
      return SocketError::kUnrecognised;
  }
}

namespace {

SocketError LastError() noexcept {
  return SocketErrorFromPlatform(::WSAGetLastError());
}

SOCKET Native(SocketHandle socket) noexcept {
  return static_cast<SOCKET>(socket);
}

// One call moves at most INT_MAX bytes; the callers finish the rest.
int CallLength(std::size_t size) noexcept {
  return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}

timeval ToTimeval(std::chrono::milliseconds timeout) noexcept {
  constexpr std::int64_t kLongestSeconds = 100'000'000;  // over three years: as good as forever
  const std::int64_t ms = std::max<std::int64_t>(0, timeout.count());
  const std::int64_t seconds = std::min(ms / 1000, kLongestSeconds);
  return {static_cast<long>(seconds), static_cast<long>(ms % 1000 * 1000)};
}

// Waits until the socket is readable; kTimedOut when `timeout` passes first.
SocketError WaitReadable(SOCKET socket, std::chrono::milliseconds timeout) noexcept {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(socket, &readable);
  timeval limit = ToTimeval(timeout);
  const int ready = ::select(0, &readable, nullptr, nullptr, &limit);
  if (ready == SOCKET_ERROR) return LastError();
  return ready == 0 ? SocketError::kTimedOut : SocketError::kNone;
}

// The outcome of a non-blocking connect: writable means connected; a failed attempt shows in the
// exception set, with its condition in SO_ERROR.
SocketError FinishConnect(SOCKET socket, std::chrono::milliseconds timeout) noexcept {
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(socket, &writable);
  FD_SET(socket, &failed);
  timeval limit = ToTimeval(timeout);
  const int ready = ::select(0, nullptr, &writable, &failed, &limit);
  if (ready == SOCKET_ERROR) return LastError();
  if (ready == 0) return SocketError::kTimedOut;
  if (!FD_ISSET(socket, &failed)) return SocketError::kNone;
  int error = 0;
  int length = sizeof error;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
    return LastError();
  }
  return SocketErrorFromPlatform(error);
}

SocketError SetBlocking(SOCKET socket, bool blocking) noexcept {
  u_long non_blocking = blocking ? 0 : 1;
  // The header's FIONBIO is an unsigned constant for a signed parameter; the bits are what count.
  const auto request = static_cast<long>(FIONBIO);
  return ::ioctlsocket(socket, request, &non_blocking) == 0 ? SocketError::kNone : LastError();
}

// Version 1.1 is requested and only exactly 1.1 will do; anything else is released again.
bool StartWindowsSockets() noexcept {
  constexpr WORD kVersion = MAKEWORD(1, 1);
  WSADATA data{};
  if (::WSAStartup(kVersion, &data) != 0) return false;
  if (data.wVersion != kVersion) {
    ::WSACleanup();
    return false;
  }
  return true;
}

class WindowsSocketLayer final : public SocketLayer {
 public:
  // Once per process; the end of the process releases the sockets.
  bool Start() override {
    static const bool started = StartWindowsSockets();
    return started;
  }

  SocketResult<SocketHandle> Create() override {
    const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket == INVALID_SOCKET) return {0, LastError()};
    // Not inherited by programs this process starts.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
    return {static_cast<SocketHandle>(socket)};
  }

  SocketError Connect(SocketHandle handle, const WireEndpoint& to, Timeout timeout) override {
    if (to.Unavailable()) return SocketError::kAddressNotAvailable;

    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    std::memcpy(&destination.sin_addr, to.address.data(), to.address.size());
    std::memcpy(&destination.sin_port, to.port.data(), to.port.size());
    const auto* address = reinterpret_cast<const sockaddr*>(&destination);

    const SOCKET socket = Native(handle);
    if (!timeout) {
      if (::connect(socket, address, sizeof destination) != 0) return LastError();
      return SocketError::kNone;
    }
    if (const auto error = SetBlocking(socket, false); error != SocketError::kNone) return error;
    SocketError result = SocketError::kNone;
    if (::connect(socket, address, sizeof destination) != 0) {
      const int error = ::WSAGetLastError();
      result = error == WSAEWOULDBLOCK ? FinishConnect(socket, *timeout)
                                       : SocketErrorFromPlatform(error);
    }
    if (const auto error = SetBlocking(socket, true); result == SocketError::kNone) result = error;
    return result;
  }

  SocketResult<std::size_t> Send(SocketHandle socket, std::span<const char> data) override {
    const int sent = ::send(Native(socket), data.data(), CallLength(data.size()), 0);
    if (sent == SOCKET_ERROR) return {0, LastError()};
    return {static_cast<std::size_t>(sent)};
  }

  SocketResult<std::size_t> Receive(SocketHandle socket, std::span<char> buffer,
                                    Timeout timeout) override {
    if (timeout) {
      if (const auto waited = WaitReadable(Native(socket), *timeout);
          waited != SocketError::kNone) {
        return {0, waited};
      }
    }
    const int received = ::recv(Native(socket), buffer.data(), CallLength(buffer.size()), 0);
    if (received == SOCKET_ERROR) return {0, LastError()};
    return {static_cast<std::size_t>(received)};
  }

  void Close(SocketHandle socket) noexcept override { ::closesocket(Native(socket)); }
};

}  // namespace

SocketLayer& PlatformSocketLayer() {
  static WindowsSocketLayer layer;
  return layer;
}

}  // namespace tolvane
