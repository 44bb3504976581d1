/*
 * Parses the --waves and --max-failures texts into shares, then turns them into wave sizes and a
 * failure test. ParseShare does the work for both options, which differ only in the lowest count
 * allowed: 1 for a wave and 0 for a failure limit. WaveSizes walks the waves against the
 * instruments still left, and BeyondLimit compares failures with a count or a percentage using no
 * division.
 */
#include "cli/rollout.h"

#include <algorithm>
#include <charconv>

namespace tolvane {
namespace {

// A count (digits only) or a percentage (digits and '%'), from `lowest` up; a percentage from
// 1% to 100%.
std::optional<Share> ParseShare(std::string_view text, unsigned lowest) {
  Share share;
  if (text.ends_with('%')) {
    share.percent = true;
    text.remove_suffix(1);
  }
  const char* const end = text.data() + text.size();
  // from_chars accepts no sign and no leading spaces and reports overflow, so "-1", " 2" and a
  // number past unsigned's range all fail.
  const auto [stop, error] = std::from_chars(text.data(), end, share.value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  if (share.percent ? share.value < 1 || share.value > 100 : share.value < lowest) {
    return std::nullopt;
  }
  return share;
}

}  // namespace

std::string Share::Text() const {
  return std::to_string(value) + (percent ? "%" : "");
}

std::optional<std::vector<Share>> ParseWaves(std::string_view text) {
  std::vector<Share> waves;
  for (;;) {
    // An empty item, as in "1,,2" or after a trailing comma, fails ParseShare, and the whole list
    // is refused.
    const auto comma = text.find(',');
    const auto wave = ParseShare(text.substr(0, comma), 1);
    if (!wave) return std::nullopt;
    waves.push_back(*wave);
    if (comma == text.npos) return waves;
    text.remove_prefix(comma + 1);
  }
}

std::optional<Share> ParseFailureLimit(std::string_view text) {
  return ParseShare(text, 0);
}

std::vector<std::size_t> WaveSizes(const std::vector<Share>& waves, std::size_t count) {
  std::vector<std::size_t> sizes;
  std::size_t left = count;
  for (std::size_t i = 0; i < waves.size() && left > 0; ++i) {
    const Share& wave = waves[i];
    // Percentages round up: 10% of 25 is (250 + 99) / 100 = 3.
    std::size_t size = wave.percent ? (count * wave.value + 99) / 100 : wave.value;
    // The last wave's own share is ignored and it takes all that remains: "1,10%" over 25
    // instruments gives waves of 1 and 24.
    if (i + 1 == waves.size()) size = left;
    size = std::clamp<std::size_t>(size, 1, left);
    sizes.push_back(size);
    left -= size;
  }
  if (waves.empty() && count > 0) sizes.push_back(count);
  return sizes;
}

// Cross-multiplied to avoid fractions: with 10% of 25, 3 failures give 300 > 250, which is beyond
// the limit, and 2 give 200, which is not.
bool BeyondLimit(Share limit, std::size_t failures, std::size_t count) {
  // More than P% of `count`, in whole numbers: failures / count > P / 100.
  return limit.percent ? failures * 100 > count * limit.value : failures > limit.value;
}

}  // namespace tolvane
