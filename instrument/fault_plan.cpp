/*
 * Turns the fault plan into the next step of an upload: a receive of at most some bytes, not
 * before some moment, or the fault itself once its byte count is reached.
 */
#include "instrument/fault_plan.h"

#include <algorithm>

namespace tolvane {

FaultPlan::Read FaultPlan::Next(std::optional<std::uint64_t> counted, std::uint64_t consumed,
                                Clock::time_point started, std::size_t buffer) const {
  Read read{Read::Then::kReceive, buffer, started};
  const auto limit = reset_after ? reset_after : stall_after ? stall_after : close_after;
  if (limit) {
    if (!counted) {
      read.at_most = 1;
    } else if (*counted >= *limit) {
      read.then = reset_after   ? Read::Then::kReset
                  : stall_after ? Read::Then::kStall
                                : Read::Then::kClose;
      return read;
    } else {
      // Example: limit 100, counted 60 and buffer 4096 give at most 40 bytes, so the fault falls
      // exactly at byte 100.
      read.at_most = static_cast<std::size_t>(std::min<std::uint64_t>(buffer, *limit - *counted));
    }
  }
  if (rate) {
    // A tenth of a second's worth at a time, each when the rate so far allows it.
    read.at_most = static_cast<std::size_t>(std::clamp<std::uint64_t>(*rate / 10, 1, read.at_most));
    // With a rate of 1000 after 500 bytes, the next receive waits until half a second after
    // started.
    read.not_before =
        started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                      static_cast<double>(consumed) / static_cast<double>(*rate)));
  }
  return read;
}

}  // namespace tolvane
