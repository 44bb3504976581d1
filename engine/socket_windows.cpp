// Windows Sockets. The conditions are Windows Sockets numbers already, read with WSAGetLastError
// right after the failing call; sends never raise a signal here.
#include "engine/socket_native.h"
// After winsock2.h, which it needs.
#include <iphlpapi.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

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

using native::Native;

SocketError LastError() noexcept {
  return SocketErrorFromPlatform(::WSAGetLastError());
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

// Waits until the socket is readable, or writable; kTimedOut when `timeout` passes first.
SocketError Wait(SOCKET socket, bool readable, std::chrono::milliseconds timeout) noexcept {
  fd_set ready_set;
  FD_ZERO(&ready_set);
  FD_SET(socket, &ready_set);
  timeval limit = ToTimeval(timeout);
  const int ready = ::select(0, readable ? &ready_set : nullptr, readable ? nullptr : &ready_set,
                             nullptr, &limit);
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
std::error_code StartWindowsSockets() noexcept {
  constexpr WORD kVersion = MAKEWORD(1, 1);
  WSADATA data{};
  if (const int error = ::WSAStartup(kVersion, &data); error != 0) {
    return {error, std::system_category()};
  }
  if (data.wVersion != kVersion) {
    ::WSACleanup();
    return {WSAVERNOTSUPPORTED, std::system_category()};
  }
  return {};
}

class WindowsSocketLayer final : public SocketLayer {
 public:
  // Once per process; the end of the process releases the sockets.
  std::error_code Start() override {
    static const std::error_code started = StartWindowsSockets();
    return started;
  }

  SocketResult<SocketHandle> Create() override {
    const SOCKET socket = native::NewSocket();
    if (socket == INVALID_SOCKET) return {0, LastError()};
    return {static_cast<SocketHandle>(socket)};
  }

  SocketError Connect(SocketHandle handle, Endpoint to, Timeout timeout) override {
    if (to.Unavailable()) return SocketError::kAddressNotAvailable;
    const sockaddr_in destination = native::Address(to);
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

  SocketError LimitSendWaits(SocketHandle socket, std::chrono::milliseconds limit) override {
    const auto ms = static_cast<DWORD>(std::clamp<std::int64_t>(limit.count(), 1, MAXDWORD));
    if (::setsockopt(Native(socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms),
                     sizeof ms) != 0) {
      return LastError();
    }
    return SocketError::kNone;
  }

  SocketResult<std::size_t> Send(SocketHandle socket, std::span<const char> data) override {
    const int sent = ::send(Native(socket), data.data(), CallLength(data.size()), 0);
    if (sent == SOCKET_ERROR) return {0, LastError()};
    return {static_cast<std::size_t>(sent)};
  }

  SocketResult<std::size_t> Receive(SocketHandle socket, std::span<char> buffer,
                                    Timeout timeout) override {
    if (timeout) {
      if (const auto waited = Wait(Native(socket), true, *timeout); waited != SocketError::kNone) {
        return {0, waited};
      }
    }
    const int received = ::recv(Native(socket), buffer.data(), CallLength(buffer.size()), 0);
    if (received == SOCKET_ERROR) return {0, LastError()};
    return {static_cast<std::size_t>(received)};
  }

  SocketError FinishSending(SocketHandle handle, Timeout stall_limit) override {
    const SOCKET socket = Native(handle);
    if (::shutdown(socket, SD_SEND) != 0) return LastError();
    // Every byte and the FIN are acknowledged once the connection has left FIN-WAIT-1 (or, had the
    // peer closed first, LAST-ACK). The system tells of no smaller progress, so a stall is a wait
    // that ends in nothing; pauses grow from a millisecond to kLongestPause.
    constexpr auto kLongestPause = std::chrono::milliseconds(20);
    auto pause = std::chrono::milliseconds(1);
    const auto started = std::chrono::steady_clock::now();
    bool peer_closed = false;
    for (;;) {
      if (const auto error = DrainReceived(socket, peer_closed); error != SocketError::kNone) {
        return error;
      }
      const auto state = ConnectionState(socket);
      if (!state) return SocketError::kUnrecognised;  // nothing can vouch for the image then
      switch (*state) {
        case MIB_TCP_STATE_FIN_WAIT2:
        case MIB_TCP_STATE_TIME_WAIT:
          return SocketError::kNone;
        case MIB_TCP_STATE_CLOSED:
        case kNotListed:  // closed, by an acknowledged FIN or by a reset
          return DrainReceived(socket, peer_closed);
        default:
          break;
      }
      if (stall_limit && std::chrono::steady_clock::now() - started >= *stall_limit) {
        return SocketError::kTimedOut;
      }
      if (peer_closed) {
        ::Sleep(static_cast<DWORD>(pause.count()));
      } else {
        Wait(socket, true, pause);  // woken early by the peer's bytes
      }
      pause = std::min(pause * 2, kLongestPause);
    }
  }

  void Close(SocketHandle socket) noexcept override { CloseSocket(socket); }

 private:
  // Reads and drops what the peer has sent so far, and notes its close; a reset is an error.
  static SocketError DrainReceived(SOCKET socket, bool& peer_closed) noexcept {
    char scratch[4096];
    while (!peer_closed && Wait(socket, true, std::chrono::milliseconds(0)) == SocketError::kNone) {
      const int received = ::recv(socket, scratch, sizeof scratch, 0);
      if (received == SOCKET_ERROR) return LastError();
      peer_closed = received == 0;
    }
    return SocketError::kNone;
  }

  static constexpr DWORD kNotListed = 0;  // no MIB_TCP_STATE_ has this value

  // The state of the socket's connection in the system's TCP table, or kNotListed; none when the
  // table cannot be read.
  static std::optional<DWORD> ConnectionState(SOCKET socket) {
    sockaddr_in local{}, remote{};
    int local_length = sizeof local, remote_length = sizeof remote;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) {
      return std::nullopt;
    }
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &remote_length) != 0) {
      return kNotListed;  // no peer any more: the connection is over
    }
    std::vector<char> table;
    ULONG size = 0;
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    while (result == ERROR_INSUFFICIENT_BUFFER) {  // the table may grow between the calls
      table.resize(size);
      result = ::GetTcpTable(reinterpret_cast<PMIB_TCPTABLE>(table.data()), &size, FALSE);
    }
    if (result != NO_ERROR) return std::nullopt;
    const auto& rows = *reinterpret_cast<const MIB_TCPTABLE*>(table.data());
    for (DWORD i = 0; i < rows.dwNumEntries; ++i) {
      const MIB_TCPROW& row = rows.table[i];
      // The ports are in network order in the low 16 bits, as in sockaddr_in.
      if (row.dwLocalAddr == local.sin_addr.s_addr &&
          static_cast<u_short>(row.dwLocalPort) == local.sin_port &&
          row.dwRemoteAddr == remote.sin_addr.s_addr &&
          static_cast<u_short>(row.dwRemotePort) == remote.sin_port) {
        return row.dwState;
      }
    }
    return kNotListed;
  }
};

}  // namespace

SocketLayer& PlatformSocketLayer() {
  static WindowsSocketLayer layer;
  return layer;
}

// Windows reports a closed or reset connection as POLLHUP or POLLERR whatever was asked for.
HangUp WaitForHangUp(SocketHandle socket, std::chrono::milliseconds timeout) {
  WSAPOLLFD entry{native::Native(socket), 0, 0};
  if (::WSAPoll(&entry, 1, native::Milliseconds(timeout)) <= 0) return HangUp::kNone;
  if ((entry.revents & POLLERR) != 0) return HangUp::kReset;
  return (entry.revents & POLLHUP) != 0 ? HangUp::kClosed : HangUp::kNone;
}

}  // namespace tolvane
