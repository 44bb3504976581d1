/*
 * Implements the peer socket calls with POSIX sockets and poll. Every socket is made
 * close-on-exec, so the children that other test helpers fork do not inherit it.
 */
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/peer_sockets.h"

namespace tolvane::testing::peer_sockets {
namespace {

int Descriptor(Socket socket) {
  return static_cast<int>(socket);
}

}  // namespace

Socket Bind(std::uint32_t address, std::uint16_t& port) {
  // The port is left at zero, so bind lets the system pick a free one, which getsockname then
  // reads back.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(address);
  socklen_t length = sizeof local;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  port = ntohs(local.sin_port);
  return fd;
}

void Listen(Socket socket, int backlog) {
  if (::listen(Descriptor(socket), backlog) != 0) throw std::runtime_error("listen");
}

Socket StartConnect(std::uint32_t address, std::uint16_t port) {
  // The socket is non-blocking, so connect returns before the handshake ends; the caller learns
  // the outcome by waiting for the socket to become writable.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return kNoSocket;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(address);
  to.sin_port = htons(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  return fd;
}

bool WaitReadable(Socket socket, int timeout_ms) {
  pollfd entry{Descriptor(socket), POLLIN, 0};
  // poll returns 0 on timeout and -1 on error, so both give false.
  return ::poll(&entry, 1, timeout_ms) > 0;
}

bool WaitWritable(Socket socket, int timeout_ms) {
  pollfd entry{Descriptor(socket), POLLOUT, 0};
  return ::poll(&entry, 1, timeout_ms) > 0;
}

Socket Accept(Socket listener) {
  const int fd = ::accept4(Descriptor(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return fd < 0 ? kNoSocket : fd;
}

long Receive(Socket socket, char* buffer, std::size_t size) {
  return ::recv(Descriptor(socket), buffer, size, 0);
}

void Send(Socket socket, std::string_view bytes) {
  // MSG_NOSIGNAL keeps a send to a connection the other side has closed from raising SIGPIPE; it
  // fails with an error instead.
  if (!bytes.empty()) ::send(Descriptor(socket), bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void ResetOnClose(Socket socket) {
  // A linger of on with zero seconds makes close drop any unsent data and end the connection with
  // RST.
  const linger abort_on_close{1, 0};
  ::setsockopt(Descriptor(socket), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
}

void Close(Socket socket) {
  ::close(Descriptor(socket));
}

}  // namespace tolvane::testing::peer_sockets
