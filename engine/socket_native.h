// Beneath the socket layer: this platform's socket headers and the handful of calls whose names or
// types differ between POSIX and Windows Sockets, so that socket_layer.cpp can be written once.
// Included by the socket source files and the socket layer's own test only.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>

#include "engine/socket_layer.h"

namespace tolvane::native {

#ifdef _WIN32
using Socket = SOCKET;
using AddressLength = int;
using PollEntry = WSAPOLLFD;
inline constexpr Socket kInvalid = INVALID_SOCKET;
inline constexpr int kShutdownSend = SD_SEND;

inline int LastError() noexcept {
  return ::WSAGetLastError();
}
inline void CloseNow(Socket socket) noexcept {
  ::closesocket(socket);
}
inline int Poll(PollEntry* entries, unsigned count, int wait_ms) noexcept {
  return ::WSAPoll(entries, count, wait_ms);
}
// Not inherited by programs this process starts.
inline Socket KeepFromChildren(Socket socket) noexcept {
  if (socket != kInvalid) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  }
  return socket;
}
inline Socket NewSocket() noexcept {
  return KeepFromChildren(::socket(AF_INET, SOCK_STREAM, 0));
}
// Letting a port just left be bound again would let a second program take a port in use here.
inline void PrepareForBind(Socket) noexcept {}
inline Socket AcceptFrom(Socket listener, sockaddr_in& from) noexcept {
  AddressLength length = sizeof from;
  return KeepFromChildren(::accept(listener, reinterpret_cast<sockaddr*>(&from), &length));
}
#else
using Socket = int;
using AddressLength = socklen_t;
using PollEntry = pollfd;
inline constexpr Socket kInvalid = -1;
inline constexpr int kShutdownSend = SHUT_WR;

inline int LastError() noexcept {
  return errno;
}
inline void CloseNow(Socket socket) noexcept {
  ::close(socket);
}
inline int Poll(PollEntry* entries, unsigned count, int wait_ms) noexcept {
  return ::poll(entries, count, wait_ms);
}
inline Socket NewSocket() noexcept {
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
// A port just left is bound again at once, rather than after the system's wait.
inline void PrepareForBind(Socket socket) noexcept {
  const int yes = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}
inline Socket AcceptFrom(Socket listener, sockaddr_in& from) noexcept {
  for (;;) {
    AddressLength length = sizeof from;
#ifdef __linux__
    const Socket socket =
        ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
#else
    const Socket socket = ::accept(listener, reinterpret_cast<sockaddr*>(&from), &length);
    if (socket >= 0) ::fcntl(socket, F_SETFD, FD_CLOEXEC);
#endif
    if (socket >= 0 || errno != EINTR) return socket;
  }
}
#endif

// A wait as the poll calls take it: whole milliseconds, never negative.
inline int Milliseconds(std::chrono::milliseconds timeout) noexcept {
  return static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, INT_MAX));
}

inline Socket Native(SocketHandle socket) noexcept {
  return static_cast<Socket>(socket);
}

inline std::error_code LastErrorCode() noexcept {
  return {LastError(), std::system_category()};
}

inline sockaddr_in Address(Endpoint endpoint) noexcept {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(endpoint.address);
  address.sin_port = htons(endpoint.port);
  return address;
}

inline Endpoint FromAddress(const sockaddr_in& address) noexcept {
  return {ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

// The two ends of a connected socket; false when the system cannot tell them.
inline bool ConnectionEnds(Socket socket, sockaddr_in& local, sockaddr_in& peer) noexcept {
  AddressLength local_length = sizeof local, peer_length = sizeof peer;
  return ::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_length) == 0 &&
         ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0 &&
         local.sin_family == AF_INET && peer.sin_family == AF_INET;
}

// A connection that never leaves this computer, which has no neighbour for it: to a loopback
// address, or to an address of its own (its system then takes that one for our end too).
inline bool WithinThisComputer(const sockaddr_in& local, const sockaddr_in& peer) noexcept {
  return (ntohl(peer.sin_addr.s_addr) >> 24) == 127 ||
         peer.sin_addr.s_addr == local.sin_addr.s_addr;
}

}  // namespace tolvane::native
