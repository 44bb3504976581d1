// What a stand-in for the instrument does to its client instead of a plain upgrade, or on the way
// through one, so that every path of a client can be driven: the simulated instrument takes it
// from its fault options, and the test kit's loopback peer, which runs the same session, is
// scripted with it.
//
// A new fault mode is a field here, read by Next when it shapes the reading of the upload, and
// carried out in instrument/session.cpp alone (the peer then has it too); then its option in
// service_options.cpp (with share/tolvane-instrument.bash) and its row in docs/instrument.md.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/protocol.h"

namespace tolvane {

struct FaultPlan {
  std::string reply{kReadyReply};            // sent in one send call once the request is in
  bool silent = false;                       // never answers
  bool close_at_once = false;                // closes after the request without answering
  std::optional<std::uint64_t> reset_after;  // upload bytes, then the connection is reset
  std::optional<std::uint64_t> stall_after;  // upload bytes, then nothing more is read
  // Upload bytes, then our end of the stream goes out, nothing more is read, and kCloseHold later
  // the connection closes with the rest unread, which the system tells the client as a reset.
  std::optional<std::uint64_t> close_after;
  std::optional<std::uint64_t> rate;  // bytes a second read at most

  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kCloseHold{500};

  // What the next step of the upload is.
  struct Read {
    enum class Then { kReceive, kReset, kStall, kClose };
    Then then = Then::kReceive;
    std::size_t at_most = 0;         // bytes the next receive may take
    Clock::time_point not_before{};  // when the rate lets it come
  };

  // The next step, with `counted` upload bytes in so far by the count the faults go by (none while
  // that count is not known yet: the next receive then takes a single byte, so that a fault comes
  // after exactly its number of bytes), `consumed` bytes received in all since `started`, and
  // room for `buffer` bytes.
  Read Next(std::optional<std::uint64_t> counted, std::uint64_t consumed, Clock::time_point started,
            std::size_t buffer) const;
};

}  // namespace tolvane
