// How a run rolls out (--waves, --max-failures): the instruments go in waves, each started once
// the one before has ended, and no new upgrade starts once more of them have failed than the
// run allows. Counts are of instruments, percentages of the instruments the run upgrades.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// A number of instruments, or a percentage of the run's.
struct Share {
  unsigned value = 0;
  bool percent = false;

  // As the command line gives it: "2", "10%".
  std::string Text() const;
  bool operator==(const Share&) const = default;
};

// "1,10%,100%": wave sizes separated by commas, each a count from 1 or a percentage from 1% to
// 100%; none for any other text.
std::optional<std::vector<Share>> ParseWaves(std::string_view text);
// A count from 0, or a percentage from 1% to 100%; none for any other text.
std::optional<Share> ParseFailureLimit(std::string_view text);

// The sizes of the waves of `count` instruments, in order: a percentage rounded up, each wave at
// least one instrument, the last wave whatever remains; a wave that finds none left is none.
// Without waves, one wave of all of them.
std::vector<std::size_t> WaveSizes(const std::vector<Share>& waves, std::size_t count);

// Whether `failures` among `count` instruments are more than `limit` allows.
bool BeyondLimit(Share limit, std::size_t failures, std::size_t count);

}  // namespace tolvane
