// Sending as the instrument sees it: a byte counts once the peer's TCP has acknowledged it, never
// when it merely entered our own send buffer. The time limit of a transfer ("no progress for S")
// and the orderly end of one are written here once, for every platform, over the socket layer's
// look at a connection.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/socket_layer.h"
#include "engine/time_source.h"

namespace tolvane {

// How long the peer has acknowledged nothing new of ours, against an optional limit. Progress is
// a measure above the highest seen so far: a measure that goes down and up again (a count that
// includes bytes sent twice, say) never restarts the clock.
class AcknowledgementClock {
 public:
  explicit AcknowledgementClock(Timeout limit, TimeSource& time = SystemTime())
      : limit_(limit), time_(time), since_(time.Now()) {}

  // `bytes` more were accepted by a send call. Where the system does not tell what was
  // acknowledged, bytes accepted are the nearest measure (the send buffer is kept small there).
  void Accepted(std::size_t bytes) noexcept { accepted_ += bytes; }
  std::uint64_t accepted() const noexcept { return accepted_; }

  // The limit from now on, such as the finish's own after the last byte; the time without
  // progress so far still counts.
  void Limit(Timeout limit) noexcept { limit_ = limit; }

  // Takes in one look at the connection; true once the limit has passed since the last
  // acknowledgement.
  bool Expired(const ConnectionLook& look) noexcept;

  // The bytes of ours that `look` says the peer's TCP has acknowledged, never more than were
  // accepted (the end of our stream counts as a byte to TCP); bytes accepted where it tells none.
  std::uint64_t Acknowledged(const ConnectionLook& look) const noexcept {
    return std::min(look.acknowledged.value_or(accepted_), accepted_);
  }

  TimeSource& time() const noexcept { return time_; }

  // How often a wait wakes to look at the acknowledgements.
  static constexpr std::chrono::milliseconds kTick{100};

 private:
  Timeout limit_;
  TimeSource& time_;
  TimeSource::Clock::time_point since_;
  std::uint64_t accepted_ = 0;
  std::optional<std::uint64_t> highest_;  // the highest measure looked at; the first starts the clock
};

// Sends the whole buffer, waiting for room as long as the peer keeps acknowledging; kTimedOut
// once the clock's limit passes without an acknowledgement.
SocketError SendAll(SocketLayer& sockets, SocketHandle socket, std::span<const char> data,
                    AcknowledgementClock& clock);

// The orderly end of what was sent: ends our sending direction, reads and drops whatever the peer
// sends, and returns once the peer's TCP has acknowledged every byte and our end, or the peer has
// closed cleanly as well. A close with bytes unread would be a reset, which throws away whatever
// of ours is still on its way. A close of the peer's followed by a reset is a reset. kTimedOut
// once the clock's limit passes without an acknowledgement.
SocketError FinishSending(SocketLayer& sockets, SocketHandle socket, AcknowledgementClock& clock);

}  // namespace tolvane
