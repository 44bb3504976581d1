// What both platforms' sockets share, written once over socket_native.h.
#include "engine/socket_layer.h"

#include "engine/socket_listening.h"
#include "engine/socket_native.h"

namespace tolvane {
namespace {

using native::Native;

// Closes `socket` after a failed call, keeping that call's error.
SocketHandle Abandon(native::Socket socket, std::error_code& error) noexcept {
  error = native::LastErrorCode();
  native::CloseNow(socket);
  return kNoSocket;
}

// The events of one poll of one socket; 0 when none came within `timeout` or the wait failed
// (a signal on POSIX).
short PollOnce(SocketHandle socket, short events, std::chrono::milliseconds timeout) noexcept {
  native::PollEntry entry{Native(socket), events, 0};
  return native::Poll(&entry, 1, native::Milliseconds(timeout)) > 0 ? entry.revents : 0;
}

}  // namespace

SocketHandle Bind(Endpoint at, std::error_code& error) {
  const native::Socket socket = native::NewSocket();
  if (socket == native::kInvalid) {
    error = native::LastErrorCode();
    return kNoSocket;
  }
  native::PrepareForBind(socket);
  const sockaddr_in address = native::Address(at);
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Abandon(socket, error);
  }
  error.clear();
  return static_cast<SocketHandle>(socket);
}

SocketHandle Listen(Endpoint at, int backlog, std::error_code& error) {
  const SocketHandle socket = Bind(at, error);
  if (socket == kNoSocket) return kNoSocket;
  if (::listen(Native(socket), backlog == kLongestBacklog ? SOMAXCONN : backlog) != 0) {
    return Abandon(Native(socket), error);
  }
  return socket;
}

Endpoint LocalEndpoint(SocketHandle socket) {
  sockaddr_in local{};
  native::AddressLength length = sizeof local;
  ::getsockname(Native(socket), reinterpret_cast<sockaddr*>(&local), &length);
  return native::FromAddress(local);
}

SocketHandle Accept(SocketHandle listener, Endpoint& peer, std::error_code& error) {
  sockaddr_in from{};
  const native::Socket socket = native::AcceptFrom(Native(listener), from);
  if (socket == native::kInvalid) {
    error = native::LastErrorCode();
    return kNoSocket;
  }
  peer = native::FromAddress(from);
  error.clear();
  return static_cast<SocketHandle>(socket);
}

bool WaitReadable(SocketHandle socket, std::chrono::milliseconds timeout) {
  return PollOnce(socket, POLLIN, timeout) != 0;
}

bool WaitWritable(SocketHandle socket, std::chrono::milliseconds timeout) {
  return PollOnce(socket, POLLOUT, timeout) != 0;
}

void ShutdownSend(SocketHandle socket) noexcept {
  ::shutdown(Native(socket), native::kShutdownSend);
}

void ResetOnClose(SocketHandle socket, bool reset) noexcept {
  // Linger 0 makes a close a reset; without lingering, a close is the orderly end of the stream.
  const linger how{static_cast<decltype(linger::l_onoff)>(reset ? 1 : 0), 0};
  ::setsockopt(Native(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&how),
               sizeof how);
}

void CloseSocket(SocketHandle socket, bool reset) noexcept {
  ResetOnClose(socket, reset);
  native::CloseNow(Native(socket));
}

}  // namespace tolvane
