/*
 * Makes the socket decisions from answers already recorded, and keeps per-socket records under one
 * mutex. DecideRoomWait and AcknowledgedFromTcpInfo depend only on their arguments.
 * ConnectionWatch keeps each socket, from Connected until Closed, with its measure, the highest
 * count told and the first end a wait saw. For a socket it does not know, it answers with the
 * defaults: kBytesAccepted, the count passed through, and kNone.
 */
#include "engine/connection_watch.h"

#include <algorithm>

namespace tolvane {

RoomDecision DecideRoomWait(RoomWaitSeen seen, SocketError pending, PeekFound peek) noexcept {
  using Verdict = RoomDecision::Verdict;
  if (seen.readable || seen.exceptional) {
    // Checked in order: first the socket's pending error, then the peek's failure, where
    // kWouldBlock only means nothing to read.
    if (pending != SocketError::kNone) return {Verdict::kEnded, pending};
    if (peek.error != SocketError::kNone && peek.error != SocketError::kWouldBlock) {
      return {Verdict::kEnded, peek.error};
    }
    // A socket that is readable, has no error and is not writable gives kWaitWithoutReading; one
    // that is readable and writable falls through to kRoom.
    if (!seen.writable) return {Verdict::kWaitWithoutReading};
  }
  return {seen.writable ? Verdict::kRoom : Verdict::kNoRoom};
}

std::uint64_t AcknowledgedFromTcpInfo(std::uint64_t bytes_out, std::uint64_t bytes_in_flight,
                                      std::uint64_t bytes_retransmitted) noexcept {
  const std::uint64_t not_new = bytes_in_flight + bytes_retransmitted;
  // 1000 out, 300 in flight and 100 retransmitted give 600; 300 out with the same others gives 0
  // rather than wrapping around.
  return bytes_out > not_new ? bytes_out - not_new : 0;
}

ConnectionWatch::Measure ConnectionWatch::Connected(SocketHandle socket, bool tcp_info_answered) {
  const Measure measure = tcp_info_answered ? Measure::kTcpInfo : Measure::kBytesAccepted;
  const std::lock_guard lock(mutex_);
  // Replaces any earlier record of the same handle, clearing its count and its end.
  connections_[socket] = {measure};
  return measure;
}

ConnectionWatch::Measure ConnectionWatch::MeasureOf(SocketHandle socket) const {
  const std::lock_guard lock(mutex_);
  const auto found = connections_.find(socket);
  return found == connections_.end() ? Measure::kBytesAccepted : found->second.measure;
}

std::optional<std::uint64_t> ConnectionWatch::Told(SocketHandle socket,
                                                   std::optional<std::uint64_t> count) {
  const std::lock_guard lock(mutex_);
  const auto found = connections_.find(socket);
  if (found == connections_.end()) return count;
  auto& told = found->second.told;
  // An ask with no count keeps the highest told so far, and a lower count never lowers it.
  if (count) told = std::max(told.value_or(0), *count);
  return told;
}

void ConnectionWatch::Ended(SocketHandle socket, SocketError error) {
  const std::lock_guard lock(mutex_);
  const auto found = connections_.find(socket);
  // Only the first end is kept; later ones, and ends for unknown sockets, are ignored.
  if (found != connections_.end() && found->second.ended == SocketError::kNone) {
    found->second.ended = error;
  }
}

SocketError ConnectionWatch::EndedWith(SocketHandle socket) const {
  const std::lock_guard lock(mutex_);
  const auto found = connections_.find(socket);
  return found == connections_.end() ? SocketError::kNone : found->second.ended;
}

void ConnectionWatch::Closed(SocketHandle socket) {
  const std::lock_guard lock(mutex_);
  connections_.erase(socket);
}

}  // namespace tolvane
