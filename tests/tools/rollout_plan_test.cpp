// tolvane-cli's rollout on its own: how a run's instruments fall into waves, when failures are
// too many, and what an earlier report says was sent.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cli/earlier_report.h"
#include "cli/report_line.h"
#include "cli/rollout.h"
#include "tests/support/temp_files.h"

namespace tolvane {
namespace {

using std::chrono::system_clock;

TEST(RolloutPlan, WavesTakeTheirShareAndTheLastTheRest) {
  struct Case {
    std::string waves;  // empty: none given
    std::size_t count;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {"", 5, {5}},
      {"", 0, {}},
      {"1,10%,100%", 100, {1, 10, 89}},
      {"1,10%,100%", 101, {1, 11, 89}},  // a percentage rounded up
      {"1,10%,100%", 3, {1, 1, 1}},      // every wave at least one
      {"1,10%,100%", 2, {1, 1}},         // a wave that finds none left is none
      {"1,10%,100%", 0, {}},
      {"5", 3, {3}},
      {"2,2", 10, {2, 8}},  // the last takes the rest, whatever its size
      {"50%,50%,1", 5, {3, 2}},
      {"100%,1", 4, {4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.waves + " of " + std::to_string(c.count));
    std::vector<Share> waves;
    if (!c.waves.empty()) {
      const auto parsed = ParseWaves(c.waves);
      ASSERT_TRUE(parsed);
      waves = *parsed;
    }
    EXPECT_EQ(WaveSizes(waves, c.count), c.sizes);
  }
}

TEST(RolloutPlan, FailuresAreTooManyOnceMoreThanTheLimit) {
  struct Case {
    std::string limit;
    std::size_t failures, count;
    bool beyond;
  };
  const Case cases[] = {
      {"0", 0, 5, false},    {"0", 1, 5, true},     {"2", 2, 5, false},   {"2", 3, 5, true},
      {"50%", 1, 3, false},  {"50%", 2, 3, true},   {"50%", 2, 4, false}, {"50%", 3, 4, true},
      {"100%", 5, 5, false}, {"1%", 1, 100, false}, {"1%", 2, 100, true}, {"10%", 1, 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit + ": " + std::to_string(c.failures) + " of " + std::to_string(c.count));
    const auto limit = ParseFailureLimit(c.limit);
    ASSERT_TRUE(limit);
    EXPECT_EQ(limit->Text(), c.limit);
    EXPECT_EQ(BeyondLimit(*limit, c.failures, c.count), c.beyond);
  }
}

const std::string kImage(64, 'a');
const std::string kOtherImage(64, 'b');

system_clock::time_point At(int second) {
  return system_clock::time_point(std::chrono::seconds(1797322260 + second));
}

// A report line about 10.1.3.11 unless told otherwise, ending at second `end`.
std::string Line(const std::string& outcome, int end, std::optional<std::string> sha256 = kImage,
                 std::uint16_t port = 7000, const std::string& address = "10.1.3.11") {
  AttemptRecord record;
  record.start = At(end - 1);
  record.end = At(end);
  record.address = address;
  record.port = port;
  record.outcome = outcome;
  record.sha256 = outcome == "sent" || outcome == "skipped" ? std::move(sha256) : std::nullopt;
  return FormatAttemptRecord(record) + "\n";
}

// The last attempt at an address decides: sent, or skipped for a sent one, with this image's hash
// and on this port. A line of no attempt (not started) changes nothing.
TEST(EarlierReport, TheLastAttemptSentTheSameImageOnTheSamePort) {
  struct Case {
    const char* name;
    std::string lines;
    std::optional<int> sent_at;  // the end of the line found, none when nothing is skipped
  };
  const Case cases[] = {
      {"sent", Line("sent", 1), 1},
      {"failed after", Line("sent", 1) + Line("network failure", 2), std::nullopt},
      {"interrupted after", Line("sent", 1) + Line("interrupted", 2), std::nullopt},
      {"not started after", Line("sent", 1) + Line("not started", 2), 1},
      {"skipped after", Line("sent", 1) + Line("skipped", 1), 1},
      {"skipped alone", Line("skipped", 3), 3},
      {"sent again", Line("network failure", 1) + Line("sent", 2), 2},
      {"another image", Line("sent", 1, kOtherImage), std::nullopt},
      {"another image after", Line("sent", 1) + Line("sent", 2, kOtherImage), std::nullopt},
      {"no hash", Line("sent", 1, std::nullopt), std::nullopt},
      {"another port", Line("sent", 1, kImage, 7001), std::nullopt},
      {"another address", Line("sent", 1, kImage, 7000, "10.1.3.12"), std::nullopt},
      {"another address after",
       Line("sent", 1) + Line("network failure", 2, kImage, 7000, "10.1.3.12"), 1},
      {"no line end", Line("sent", 1).substr(0, Line("sent", 1).size() - 1), 1},
      {"empty", "", std::nullopt},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EarlierReport report(dir.Write("report.jsonl", c.lines));
    EXPECT_EQ(report.error(), "");
    const auto sent = report.SentBefore("10.1.3.11", 7000, kImage);
    ASSERT_EQ(sent.has_value(), c.sent_at.has_value());
    if (sent) {
      EXPECT_EQ(sent->end, At(*c.sent_at));
    }
  }
}

// A line that is not one a run writes is refused with its number: nothing is guessed.
TEST(EarlierReport, ALineThatDoesNotParseIsRefused) {
  testing::TempDir dir;
  const std::string whole = Line("sent", 1);
  const std::string path = dir.path() + "/report.jsonl";
  const std::pair<std::string, std::string> cases[] = {
      {whole + whole.substr(0, 40), path + ":2: not a report line"},  // torn
      {whole + "\n" + whole, path + ":2: not a report line"},         // blank
      {"{\"address\":\"10.1.3.11\",\"outcome\":\"sent\"}\n", path + ":1: not a report line"},
      {whole + "[1,2]\n", path + ":2: not a report line"},
      {whole + whole + std::string(2 << 20, ' ') + "\n", path + ":3: line too long"},
  };
  for (const auto& [lines, error] : cases) {
    dir.Write("report.jsonl", lines);
    const EarlierReport report(path);
    EXPECT_EQ(report.error(), error);
    EXPECT_FALSE(report.SentBefore("10.1.3.11", 7000, kImage));
  }
  EXPECT_TRUE(EarlierReport(dir.path() + "/none.jsonl")
                  .error()
                  .starts_with("cannot open the earlier report " + dir.path() + "/none.jsonl: "));
}

}  // namespace
}  // namespace tolvane
