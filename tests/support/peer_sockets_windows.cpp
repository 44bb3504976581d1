/*
 * Implements the peer socket calls with Windows Sockets. Any call that makes a socket first starts
 * Windows Sockets, once for the whole process. Waits use select, and Socket carries a SOCKET cast
 * to an integer.
 */
#include <winsock2.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "tests/support/peer_sockets.h"

namespace tolvane::testing::peer_sockets {
namespace {

SOCKET Native(Socket socket) {
  return static_cast<SOCKET>(socket);
}

// The peers may run before anything else in the test has started Windows Sockets.
void StartOnce() {
  // The function-local static is initialised once and thread-safely, and its result is kept: after
  // a failed start, every later call throws without trying again.
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::runtime_error("WSAStartup");
}

bool Wait(Socket socket, int timeout_ms, bool for_reading) {
  // Builds a one-socket set and waits for it to become readable or writable.
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(Native(socket), &ready);
  // Splits milliseconds into seconds and microseconds, for example 1500 ms into {1, 500000}.
  timeval limit{timeout_ms / 1000, timeout_ms % 1000 * 1000};
  // The first argument of select is ignored on Windows; a result of 0 means timeout and
  // SOCKET_ERROR means failure, and both give false.
  return ::select(0, for_reading ? &ready : nullptr, for_reading ? nullptr : &ready, nullptr,
                  &limit) > 0;
}

}  // namespace

Socket Bind(std::uint32_t address, std::uint16_t& port) {
  // Bind may be the first socket call in the process, so it starts Windows Sockets itself.
  StartOnce();
  const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, 0);
  if (socket == INVALID_SOCKET) throw std::runtime_error("socket");
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(address);
  // Port zero asks the system for a free port, which getsockname then reads back into `local`.
  int length = sizeof local;
  if (::bind(socket, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    ::closesocket(socket);
    throw std::runtime_error("bind");
  }
  port = ntohs(local.sin_port);
  return static_cast<Socket>(socket);
}

void Listen(Socket socket, int backlog) {
  if (::listen(Native(socket), backlog) != 0) throw std::runtime_error("listen");
}

Socket StartConnect(std::uint32_t address, std::uint16_t port) {
  StartOnce();
  const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, 0);
  if (socket == INVALID_SOCKET) return kNoSocket;
  u_long non_blocking = 1;
  ::ioctlsocket(socket, static_cast<long>(FIONBIO), &non_blocking);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(address);
  to.sin_port = htons(port);
  ::connect(socket, reinterpret_cast<sockaddr*>(&to), sizeof to);
  return static_cast<Socket>(socket);
}

bool WaitReadable(Socket socket, int timeout_ms) {
  return Wait(socket, timeout_ms, true);
}

bool WaitWritable(Socket socket, int timeout_ms) {
  return Wait(socket, timeout_ms, false);
}

Socket Accept(Socket listener) {
  const SOCKET socket = ::accept(Native(listener), nullptr, nullptr);
  return socket == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(socket);
}

long Receive(Socket socket, char* buffer, std::size_t size) {
  // recv takes an int length, so larger buffers are clamped to INT_MAX.
  return ::recv(Native(socket), buffer, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
}

void Send(Socket socket, std::string_view bytes) {
  if (!bytes.empty()) ::send(Native(socket), bytes.data(), static_cast<int>(bytes.size()), 0);
}

void ResetOnClose(Socket socket) {
  // A linger of on with zero seconds makes closesocket reset the connection instead of closing it
  // in order.
  const linger abort_on_close{1, 0};
  ::setsockopt(Native(socket), SOL_SOCKET, SO_LINGER,
               reinterpret_cast<const char*>(&abort_on_close), sizeof abort_on_close);
}

void Close(Socket socket) {
  ::closesocket(Native(socket));
}

}  // namespace tolvane::testing::peer_sockets
