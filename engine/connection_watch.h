// What the Windows sockets decide about their connections, written over what the system answered
// rather than over its calls, so that it is compiled on every platform and tests drive it with
// scripted answers: how a wait for room ends, what counts as acknowledged, and which measure of
// acknowledgements each connection uses.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "engine/socket_layer.h"

namespace tolvane {

// What one select of the write, read and exception sets said of a socket waiting for room.
struct RoomWaitSeen {
  bool writable = false;
  bool readable = false;
  bool exceptional = false;
};

// What a one-byte peek at a readable socket found.
struct PeekFound {
  bool data = false;                       // bytes of the peer's to read
  bool end_of_stream = false;              // the peer's orderly close
  SocketError error = SocketError::kNone;  // the call's failure, such as a reset
};

struct RoomDecision {
  enum class Verdict {
    kRoom,                // send again
    kNoRoom,              // the wait's time passed without room
    kWaitWithoutReading,  // readable for a reason that ends nothing: wait on, without the read set
    kEnded,               // the connection is over: every send fails with `error`
  };
  Verdict verdict = Verdict::kNoRoom;
  SocketError error = SocketError::kNone;
};

// Decides one wake of a wait for room. A readable or exceptional socket is looked at (`pending`,
// the socket's error, and `peek`) only then, since Windows tells a reset there and may leave the
// socket's error unset for a while: a reset or failure found ends the connection at once, ahead of
// any room. The peer's bytes or its orderly close end nothing by themselves (the peer may still
// read, and a peer that went tells by a reset), so the wait goes on for room alone.
RoomDecision DecideRoomWait(RoomWaitSeen seen, SocketError pending, PeekFound peek) noexcept;

// Bytes of ours acknowledged, by the counts of the socket's TCP_INFO. BytesOut counts every byte
// sent, a retransmission again each time it goes, and zero-window probes are retransmissions of the
// byte in flight; BytesInFlight are sent, not yet acknowledged. Taking out BytesRetrans as well
// leaves only bytes acknowledged, so that retransmissions and probes never look like progress.
// Should BytesOut count a byte once, the measure only falls behind by the retransmissions, and
// the stall clock takes progress only above the highest measure seen. Never below zero.
std::uint64_t AcknowledgedFromTcpInfo(std::uint64_t bytes_out, std::uint64_t bytes_in_flight,
                                      std::uint64_t bytes_retransmitted) noexcept;

// Each connection's measure of acknowledgements, chosen once when it connects, and the end a wait
// saw on it; forgotten when it closes. Safe from any thread.
class ConnectionWatch {
 public:
  enum class Measure {
    kTcpInfo,        // the socket tells its counts
    kBytesAccepted,  // it does not: bytes accepted stand in, with a small send buffer
  };

  // At connect: whether the socket answered for its TCP_INFO. The measure it gets; the
  // fallback's connections must be given the small send buffer.
  Measure Connected(SocketHandle socket, bool tcp_info_answered);
  // kBytesAccepted for a socket not connected through Connected.
  Measure MeasureOf(SocketHandle socket) const;

  // A count told by the system; the highest told so far, also when a later ask goes unanswered.
  std::optional<std::uint64_t> Told(SocketHandle socket, std::optional<std::uint64_t> count);

  void Ended(SocketHandle socket, SocketError error);
  // The end a wait saw, if any.
  SocketError EndedWith(SocketHandle socket) const;

  void Closed(SocketHandle socket);

 private:
  struct Connection {
    Measure measure = Measure::kBytesAccepted;
    std::optional<std::uint64_t> told;
    SocketError ended = SocketError::kNone;
  };
  mutable std::mutex mutex_;
  std::unordered_map<SocketHandle, Connection> connections_;
};

}  // namespace tolvane
