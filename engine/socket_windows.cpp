// Windows Sockets. The conditions are Windows Sockets numbers already, read with WSAGetLastError
// right after the failing call; sends never raise a signal here.
#include "engine/connection_watch.h"
#include "engine/socket_listening.h"
#include "engine/socket_native.h"
// After winsock2.h, which they need.
#include <ws2ipdef.h>  // before iphlpapi.h, for the neighbour table's rows
// After ws2ipdef.h.
#include <iphlpapi.h>
#include <mstcpip.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

namespace tolvane {

static_assert(static_cast<int>(SocketError::kWouldBlock) == WSAEWOULDBLOCK);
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

// The failure pending on the socket, taken off it; kNone when there is none.
SocketError PendingError(SOCKET socket) noexcept {
  int error = 0;
  int length = sizeof error;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
    return LastError();
  }
  return error == 0 ? SocketError::kNone : SocketErrorFromPlatform(error);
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

// Waits until the socket is readable, or writable; kTimedOut when `timeout` passes first. Without
// a timeout it waits as long as it takes.
SocketError Wait(SOCKET socket, bool readable, Timeout timeout) noexcept {
  fd_set ready_set;
  FD_ZERO(&ready_set);
  FD_SET(socket, &ready_set);
  timeval limit = ToTimeval(timeout.value_or(std::chrono::milliseconds(0)));
  const int ready = ::select(0, readable ? &ready_set : nullptr, readable ? nullptr : &ready_set,
                             nullptr, timeout ? &limit : nullptr);
  if (ready == SOCKET_ERROR) return LastError();
  return ready == 0 ? SocketError::kTimedOut : SocketError::kNone;
}

// The outcome of a connect that did not finish at once: writable means connected; a failed attempt
// shows in the exception set, with its condition in SO_ERROR.
SocketError FinishConnect(SOCKET socket, Timeout timeout) noexcept {
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(socket, &writable);
  FD_SET(socket, &failed);
  timeval limit = ToTimeval(timeout.value_or(std::chrono::milliseconds(0)));
  const int ready = ::select(0, nullptr, &writable, &failed, timeout ? &limit : nullptr);
  if (ready == SOCKET_ERROR) return LastError();
  if (ready == 0) return SocketError::kTimedOut;
  if (!FD_ISSET(socket, &failed)) return SocketError::kNone;
  return PendingError(socket);
}

SocketError SetBlocking(SOCKET socket, bool blocking) noexcept {
  u_long non_blocking = blocking ? 0 : 1;
  // The header's FIONBIO is an unsigned constant for a signed parameter; the bits are what count.
  return ::ioctlsocket(socket, static_cast<long>(FIONBIO), &non_blocking) == 0 ? SocketError::kNone
                                                                               : LastError();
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

using Stage = ConnectionLook::Stage;

Stage StageOf(TCPSTATE state) noexcept {
  switch (state) {
    case TCPSTATE_FIN_WAIT_1:
    case TCPSTATE_CLOSING:
    case TCPSTATE_LAST_ACK:
      return Stage::kEndSent;
    case TCPSTATE_FIN_WAIT_2:
    case TCPSTATE_TIME_WAIT:
      return Stage::kEndAcknowledged;
    case TCPSTATE_CLOSED:
      return Stage::kClosed;
    default:
      return Stage::kOpen;
  }
}

// What the socket itself tells of its connection (Windows 10 1703 and later); none where the
// system does not answer the question.
std::optional<TCP_INFO_v0> AskTcpInfo(SOCKET socket) noexcept {
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD returned = 0;
  if (::WSAIoctl(socket, SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &returned,
                 nullptr, nullptr) != 0) {
    return std::nullopt;
  }
  return info;
}

// What a one-byte peek finds on a socket that a wait called readable; takes nothing off it.
PeekFound Peek(SOCKET socket) noexcept {
  char byte = 0;
  const int peeked = ::recv(socket, &byte, 1, MSG_PEEK);
  if (peeked > 0) return {.data = true};
  if (peeked == 0) return {.end_of_stream = true};
  const int error = ::WSAGetLastError();
  return {.error =
              error == WSAEWOULDBLOCK ? SocketError::kWouldBlock : SocketErrorFromPlatform(error)};
}

// The stage of the socket's connection by the system's TCP table, for systems whose sockets do not
// tell it; kClosed when the connection is no longer listed; kOpen when the table cannot be read.
Stage StageFromTable(SOCKET socket) {
  sockaddr_in local{}, remote{};
  int local_length = sizeof local, remote_length = sizeof remote;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) {
    return Stage::kOpen;
  }
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &remote_length) != 0) {
    return Stage::kClosed;  // no peer any more: the connection is over
  }
  std::vector<char> table;
  ULONG size = 0;
  DWORD result = ERROR_INSUFFICIENT_BUFFER;
  while (result == ERROR_INSUFFICIENT_BUFFER) {  // the table may grow between the calls
    table.resize(size);
    result = ::GetTcpTable(reinterpret_cast<PMIB_TCPTABLE>(table.data()), &size, FALSE);
  }
  if (result != NO_ERROR) return Stage::kOpen;
  const auto& rows = *reinterpret_cast<const MIB_TCPTABLE*>(table.data());
  for (DWORD i = 0; i < rows.dwNumEntries; ++i) {
    const MIB_TCPROW& row = rows.table[i];
    // The ports are in network order in the low 16 bits, as in sockaddr_in.
    if (row.dwLocalAddr == local.sin_addr.s_addr &&
        static_cast<u_short>(row.dwLocalPort) == local.sin_port &&
        row.dwRemoteAddr == remote.sin_addr.s_addr &&
        static_cast<u_short>(row.dwRemotePort) == remote.sin_port) {
      if (row.dwState == MIB_TCP_STATE_DELETE_TCB) return Stage::kClosed;
      // MIB_TCP_STATE_ numbers are TCPSTATE's plus one.
      return row.dwState == 0 ? Stage::kOpen : StageOf(static_cast<TCPSTATE>(row.dwState - 1));
    }
  }
  return Stage::kClosed;
}

using Missing = PeerHardwareAddress::Missing;

// The entry the neighbour table holds for `peer` on the interface that reaches it. Only the table
// is read: after a connect it holds the peer's entry already, and no request goes out. The whole
// table is read, as Wine has it too (it has no GetIpNetEntry2).
PeerHardwareAddress NeighbourOf(const sockaddr_in& peer) {
  sockaddr_in to = peer;
  NET_IFINDEX interface_index = 0;
  if (::GetBestInterfaceEx(reinterpret_cast<sockaddr*>(&to), &interface_index) != NO_ERROR) {
    return {{}, Missing::kUnreadable};
  }
  PMIB_IPNET_TABLE2 table = nullptr;
  if (const DWORD result = ::GetIpNetTable2(AF_INET, &table); result != NO_ERROR) {
    return {{}, result == ERROR_NOT_FOUND ? Missing::kNoEntry : Missing::kUnreadable};
  }
  PeerHardwareAddress found{{}, Missing::kNoEntry};
  for (ULONG i = 0; i < table->NumEntries && !found.address; ++i) {
    const MIB_IPNET_ROW2& row = table->Table[i];
    if (row.Address.Ipv4.sin_addr.s_addr != peer.sin_addr.s_addr ||
        row.InterfaceIndex != interface_index) {
      continue;
    }
    HardwareAddress address{};
    if (row.State == NlnsUnreachable || row.State == NlnsIncomplete ||
        row.PhysicalAddressLength != address.size()) {
      found.missing = Missing::kIncomplete;
      continue;
    }
    std::copy_n(row.PhysicalAddress, address.size(), address.begin());
    found.address = address;
  }
  ::FreeMibTable(table);
  return found;
}

// Where the socket cannot tell its acknowledgements, bytes accepted by a send stand in for them;
// a small send buffer keeps the two close.
constexpr int kSendBufferWithoutTcpInfo = 64 * 1024;

// Sockets are non-blocking from the start: every wait is a select of our own, bounded as the
// caller says, so that a send never blocks past what the caller can watch.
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
    if (const auto error = SetBlocking(socket, false); error != SocketError::kNone) {
      ::closesocket(socket);
      return {0, error};
    }
    return {static_cast<SocketHandle>(socket)};
  }

  SocketError Connect(SocketHandle handle, Endpoint to, Timeout timeout) override {
    if (to.Unavailable()) return SocketError::kAddressNotAvailable;
    const sockaddr_in destination = native::Address(to);
    const SOCKET socket = Native(handle);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&destination), sizeof destination) !=
        0) {
      const int error = ::WSAGetLastError();
      if (error != WSAEWOULDBLOCK) return SocketErrorFromPlatform(error);
      if (const auto failed = FinishConnect(socket, timeout); failed != SocketError::kNone) {
        return failed;
      }
    }
    // Chosen once, for this connection alone: a system may answer for one socket and not another.
    if (watch_.Connected(handle, AskTcpInfo(socket).has_value()) ==
        ConnectionWatch::Measure::kBytesAccepted) {
      ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF,
                   reinterpret_cast<const char*>(&kSendBufferWithoutTcpInfo),
                   sizeof kSendBufferWithoutTcpInfo);
    }
    ResetOnClose(handle, true);
    return SocketError::kNone;
  }

  SocketResult<std::size_t> Send(SocketHandle socket, std::span<const char> data) override {
    // An end that a wait saw is this send's answer, whatever the system would say now.
    if (const auto ended = watch_.EndedWith(socket); ended != SocketError::kNone) return {0, ended};
    const int sent = ::send(Native(socket), data.data(), CallLength(data.size()), 0);
    if (sent == SOCKET_ERROR) return {0, LastErrorOrWouldBlock()};
    return {static_cast<std::size_t>(sent)};
  }

  // Writable alone would miss a reset: Windows tells the end of a connection in the read and
  // exception sets, and may not have set the socket's error yet.
  bool AwaitRoom(SocketHandle handle, std::chrono::milliseconds timeout) override {
    using Clock = std::chrono::steady_clock;
    using Verdict = RoomDecision::Verdict;
    const SOCKET socket = Native(handle);
    const auto deadline = Clock::now() + timeout;
    bool watch_reading = true;
    for (;;) {
      fd_set writable, readable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&readable);
      FD_ZERO(&failed);
      FD_SET(socket, &writable);
      FD_SET(socket, &readable);
      FD_SET(socket, &failed);
      timeval limit = ToTimeval(std::chrono::ceil<std::chrono::milliseconds>(
          std::max(deadline - Clock::now(), Clock::duration::zero())));
      const int ready =
          ::select(0, watch_reading ? &readable : nullptr, &writable, &failed, &limit);
      if (ready == SOCKET_ERROR) return true;  // the next send tells
      const RoomWaitSeen seen{FD_ISSET(socket, &writable) != 0,
                              watch_reading && FD_ISSET(socket, &readable) != 0,
                              FD_ISSET(socket, &failed) != 0};
      const bool look = seen.readable || seen.exceptional;
      const RoomDecision decision =
          DecideRoomWait(seen, look ? PendingError(socket) : SocketError::kNone,
                         look ? Peek(socket) : PeekFound{});
      switch (decision.verdict) {
        case Verdict::kRoom:
          return true;
        case Verdict::kNoRoom:
          return false;
        case Verdict::kEnded:
          watch_.Ended(handle, decision.error);
          return true;  // the send fails with it
        case Verdict::kWaitWithoutReading:
          watch_reading = false;
          if (Clock::now() >= deadline) return false;
          break;
      }
    }
  }

  SocketResult<std::size_t> Receive(SocketHandle socket, std::span<char> buffer,
                                    Timeout timeout) override {
    if (!timeout) return ReceiveBlocking(Native(socket), buffer);
    for (;;) {
      if (const auto waited = Wait(Native(socket), true, timeout); waited != SocketError::kNone) {
        return {0, waited};
      }
      const int received = ::recv(Native(socket), buffer.data(), CallLength(buffer.size()), 0);
      if (received > 0) return {static_cast<std::size_t>(received)};
      if (received == 0) {
        // The end of the stream, unless it came by a reset: a system that saw the reset while
        // waiting (Wine does) answers the receive with 0 and keeps the reset as the socket's error.
        const SocketError pending = PendingError(Native(socket));
        return {0, pending};
      }
      // Readable, yet nothing to read: woken for nothing, so wait again (a wait of zero ends).
      const SocketError error = LastErrorOrWouldBlock();
      if (error != SocketError::kWouldBlock) return {0, error};
      if (timeout && timeout->count() == 0) return {0, SocketError::kTimedOut};
    }
  }

  SocketError ShutdownSend(SocketHandle socket) override {
    return ::shutdown(Native(socket), SD_SEND) == 0 ? SocketError::kNone : LastError();
  }

  ConnectionLook Look(SocketHandle handle) override {
    const SOCKET socket = Native(handle);
    ConnectionLook look;
    // The state first, then the pending error: a reset between the two shows as the error, never
    // as a closed connection without one.
    std::optional<TCP_INFO_v0> info;
    if (watch_.MeasureOf(handle) == ConnectionWatch::Measure::kTcpInfo) info = AskTcpInfo(socket);
    look.stage = info ? StageOf(info->State) : StageFromTable(socket);
    if (watch_.MeasureOf(handle) == ConnectionWatch::Measure::kTcpInfo) {
      look.acknowledged =
          watch_.Told(handle, info ? std::optional(AcknowledgedFromTcpInfo(
                                         info->BytesOut, info->BytesInFlight, info->BytesRetrans))
                                   : std::nullopt);
    }
    look.error = PendingError(socket);
    if (look.error == SocketError::kNone) look.error = watch_.EndedWith(handle);
    return look;
  }

  PeerHardwareAddress LookUpPeer(SocketHandle handle) override {
    sockaddr_in local{}, peer{};
    if (!native::ConnectionEnds(Native(handle), local, peer)) return {{}, Missing::kUnreadable};
    if (native::WithinThisComputer(local, peer)) return {{}, Missing::kLoopback};
    return NeighbourOf(peer);
  }

  void Close(SocketHandle socket, Closing how) noexcept override {
    watch_.Closed(socket);
    CloseSocket(socket, how == Closing::kReset);
  }

 private:
  ConnectionWatch watch_;

  // A receive that waits as long as the connection stays up, as one blocking call: a reset that
  // comes meanwhile is its answer on every system (Wine tells a reset that a select saw first as a
  // mere end of the stream).
  static SocketResult<std::size_t> ReceiveBlocking(SOCKET socket, std::span<char> buffer) noexcept {
    if (const auto error = SetBlocking(socket, true); error != SocketError::kNone)
      return {0, error};
    const int received = ::recv(socket, buffer.data(), CallLength(buffer.size()), 0);
    const SocketError error = received == SOCKET_ERROR ? LastError() : SocketError::kNone;
    if (const auto restored = SetBlocking(socket, false);
        error == SocketError::kNone && restored != SocketError::kNone) {
      return {0, restored};
    }
    return {received == SOCKET_ERROR ? 0 : static_cast<std::size_t>(received), error};
  }

  static SocketError LastErrorOrWouldBlock() noexcept {
    const int error = ::WSAGetLastError();
    return error == WSAEWOULDBLOCK ? SocketError::kWouldBlock : SocketErrorFromPlatform(error);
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
