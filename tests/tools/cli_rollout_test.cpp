// tolvane-cli rolling an image out: waves, a limit on failures, and a re-run that skips what an
// earlier report says was sent, against tolvane-instrument as real processes on loopback (on
// Linux and under Wine). Every instrument of a run has a report line, also one never started.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/temp_files.h"
#include "tests/support/tool_processes.h"

namespace tolvane {
namespace {

using testing::CliCommand;
using testing::Instrument;
using testing::InstrumentsOnOnePort;
using testing::Lines;
using testing::ReadFile;
using testing::ReportField;
using testing::RunToEnd;
using testing::Sha256Hex;
using testing::TempDir;

std::string Quoted(const std::string& text) {
  return "\"" + text + "\"";
}

// tolvane-cli with `options`, then the image and every address.
std::vector<std::string> FleetCommand(std::vector<std::string> options, const std::string& image,
                                      const std::vector<std::string>& addresses) {
  options.push_back(image);
  options.insert(options.end(), addresses.begin(), addresses.end());
  return CliCommand(std::move(options));
}

// The summary's rows after its header.
std::vector<std::string> SummaryRows(const std::string& out) {
  const auto at = out.rfind("\ninstrument ");
  if (at == std::string::npos) return {};
  auto rows = Lines(out.substr(at + 1));
  rows.erase(rows.begin());
  return rows;
}

// A line for an instrument that was never started: no attempt, nothing sent, why in `message`.
void ExpectNotStarted(const std::string& line, const std::string& address,
                      const std::string& reason) {
  SCOPED_TRACE(line);
  EXPECT_EQ(ReportField(line, "address"), Quoted(address));
  EXPECT_EQ(ReportField(line, "outcome"), "\"not started\"");
  EXPECT_EQ(ReportField(line, "message"), Quoted(reason));
  EXPECT_EQ(ReportField(line, "exit_status"), "6");
  EXPECT_EQ(ReportField(line, "attempt"), "0");
  EXPECT_EQ(ReportField(line, "announced"), "null");
  EXPECT_EQ(ReportField(line, "sent"), "0");
  EXPECT_EQ(ReportField(line, "sha256"), "null");
  EXPECT_EQ(ReportField(line, "start"), ReportField(line, "end"));
}

#ifndef _WIN32
// How many connections the instrument served, once stopped. (Wine passes no Ctrl-C from one
// program to another: under Wine the report lines alone tell which were connected to.)
unsigned long ConnectionsServed(Instrument& instrument) {
  EXPECT_EQ(instrument.Stop(), 0);
  const std::string& out = instrument.process().out();
  const auto at = out.rfind("connections served: ");
  return at == std::string::npos ? 999 : std::stoul(out.substr(at + 20));
}
#endif

TEST(CliWaves, AFailedFirstWaveLeavesEveryLaterInstrumentUnconnected) {
  TempDir dir;
  const std::vector<std::string> addresses = {"127.0.0.81", "127.0.0.82", "127.0.0.83",
                                              "127.0.0.84"};
  auto instruments = InstrumentsOnOnePort(addresses, {{"--reply", "BUSY"}, {}, {}, {}});
  ASSERT_EQ(instruments.size(), 4u);
  const auto path = dir.Write("image.bin", testing::ImageBytes(1000));
  const auto report = dir.path() + "/report.jsonl";

  const auto cli = RunToEnd(CliCommand({"--waves", "1,50%,100%", "--jobs", "4", "--report", report,
                                        "--port", instruments[0]->port_text(), path, addresses[0],
                                        addresses[1], addresses[2], addresses[3]}));

  EXPECT_EQ(cli.status, 6);
  EXPECT_EQ(cli.err,
            "127.0.0.81: Instrument not READY\n"
            "127.0.0.81: the instrument answered \"BUSY\" instead of \"READY\"\n"
            "tolvane-cli: stopped after 1 failure in wave 1 of 3; 3 instruments not started\n");
  const auto lines = Lines(ReadFile(report));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(ReportField(lines[0], "address"), "\"127.0.0.81\"");
  EXPECT_EQ(ReportField(lines[0], "outcome"), "\"not READY\"");
  for (std::size_t i = 1; i < 4; ++i) {
    ExpectNotStarted(lines[i], addresses[i], "stopped after 1 failure in wave 1 of 3");
  }
  const auto rows = SummaryRows(cli.out);
  ASSERT_EQ(rows.size(), 4u) << cli.out;
  EXPECT_TRUE(std::regex_match(
      rows[0], std::regex(R"(127\.0\.0\.81  not READY    none        \d\.\d\d s  1         )"
                          "Instrument not READY: answered \"BUSY\"")))
      << rows[0];
  EXPECT_EQ(rows[1],
            "127.0.0.82  not started  none        -       0         "
            "stopped after 1 failure in wave 1 of 3");
#ifndef _WIN32
  EXPECT_EQ(ConnectionsServed(*instruments[0]), 1u);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(ConnectionsServed(*instruments[i]), 0u);
#endif
}

TEST(CliWaves, EachWaveStartsOnceTheOneBeforeHasEnded) {
  TempDir dir;
  const std::vector<std::string> addresses = {"127.0.0.85", "127.0.0.86", "127.0.0.87",
                                              "127.0.0.88", "127.0.0.89"};
  // The first takes its time, so that a wave that did not wait for it would start meanwhile.
  auto instruments = InstrumentsOnOnePort(addresses, {{"--rate", "8000000"}, {}, {}, {}, {}});
  ASSERT_EQ(instruments.size(), 5u);
  const std::string image = testing::ImageBytes(8u << 20);
  const auto path = dir.Write("image.bin", image);
  const auto report = dir.path() + "/report.jsonl";

  const auto cli =
      RunToEnd(FleetCommand({"--waves", "1,2,100%", "--jobs", "4", "--quiet", "--report", report,
                             "--port", instruments[0]->port_text()},
                            path, addresses));

  EXPECT_EQ(cli.status, 0) << cli.err;
  std::map<std::string, std::pair<std::string, std::string>> times;  // start and end, by address
  for (const auto& line : Lines(ReadFile(report))) {
    EXPECT_EQ(ReportField(line, "outcome"), "\"sent\"") << line;
    times[ReportField(line, "address")] = {ReportField(line, "start"), ReportField(line, "end")};
  }
  ASSERT_EQ(times.size(), 5u);
  const auto start = [&](std::size_t i) { return times[Quoted(addresses[i])].first; };
  const auto end = [&](std::size_t i) { return times[Quoted(addresses[i])].second; };
  // Waves of 1, 2 and the rest; the times are ISO 8601 in UTC, so they sort as text.
  for (const std::size_t i : {std::size_t{1}, std::size_t{2}}) EXPECT_LE(end(0), start(i)) << i;
  for (const std::size_t i : {std::size_t{3}, std::size_t{4}}) {
    EXPECT_LE(end(1), start(i)) << i;
    EXPECT_LE(end(2), start(i)) << i;
  }
  for (std::size_t i = 0; i < 5; ++i) {
    const auto received = instruments[i]->NextReport();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->sha256, Sha256Hex(image));
  }
}

// An instrument fails once its last attempt has: three refused attempts are one failure.
TEST(CliMaxFailures, CountsInstrumentsAfterTheirRetriesOneAtATime) {
  TempDir dir;
  const std::vector<std::string> addresses = {"127.0.0.91", "127.0.0.92", "127.0.0.93",
                                              "127.0.0.94", "127.0.0.95"};
  auto instruments =
      InstrumentsOnOnePort(addresses, {{"--reply", "BUSY"}, {}, {"--reply", "BUSY"}, {}, {}});
  ASSERT_EQ(instruments.size(), 5u);
  const auto path = dir.Write("image.bin", testing::ImageBytes(100000));
  const auto report = dir.path() + "/report.jsonl";

  const auto cli =
      RunToEnd(FleetCommand({"--max-failures", "1", "--retries", "2", "--retry-delay", "0",
                             "--quiet", "--report", report, "--port", instruments[0]->port_text()},
                            path, addresses));

  EXPECT_EQ(cli.status, 6);
  const auto busy = [](const std::string& address) {
    return address + ": Instrument not READY\n" + address +
           ": the instrument answered \"BUSY\" instead of \"READY\"\n";
  };
  EXPECT_EQ(cli.err, busy("127.0.0.91") + busy("127.0.0.91") + busy("127.0.0.91") +
                         busy("127.0.0.93") + busy("127.0.0.93") + busy("127.0.0.93") +
                         "tolvane-cli: stopped after 2 failures (--max-failures 1); 2 instruments "
                         "not started\n");
  const auto lines = Lines(ReadFile(report));
  ASSERT_EQ(lines.size(), 9u);
  const std::size_t refused[] = {0, 1, 2, 4, 5, 6};
  for (const std::size_t i : refused) {
    EXPECT_EQ(ReportField(lines[i], "outcome"), "\"not READY\"") << lines[i];
  }
  EXPECT_EQ(ReportField(lines[3], "outcome"), "\"sent\"");
  const std::string reason = "stopped after 2 failures (--max-failures 1)";
  ExpectNotStarted(lines[7], addresses[3], reason);
  ExpectNotStarted(lines[8], addresses[4], reason);
  // The summary says why each did not get the image, a long reason cut to fit 100 columns.
  const auto rows = SummaryRows(cli.out);
  ASSERT_EQ(rows.size(), 5u) << cli.out;
  EXPECT_TRUE(std::regex_match(rows[0], std::regex(R"(127\.0\.0\.91  not READY    none  +)"
                                                   R"(\d\.\d\d s  3         Instrument not READY: )"
                                                   R"(answered "BUSY")")))
      << rows[0];
  EXPECT_TRUE(rows[3].starts_with("127.0.0.94  not started  none ")) << rows[3];
  const auto at = rows[3].find("stopped after");
  ASSERT_NE(at, std::string::npos) << rows[3];
  EXPECT_EQ(rows[3].size(), 100u) << rows[3];
  EXPECT_EQ(rows[3].substr(at), reason.substr(0, 100 - at - 3) + "...");
#ifndef _WIN32
  const unsigned long served[] = {3, 1, 3, 0, 0};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(ConnectionsServed(*instruments[i]), served[i]);
#endif
}

// Four at once: each that fails while the others run is counted as its connection ends; once too
// many have, no new upgrade starts, and those running finish.
TEST(CliMaxFailures, StopsAtTheRightOneWithFourJobs) {
  TempDir dir;
  std::vector<std::string> addresses;
  for (int n = 101; n <= 108; ++n) addresses.push_back("127.0.0." + std::to_string(n));
  // The first five hold their upgrades until the test ends them; the others would finish at once.
  std::vector<std::vector<std::string>> options(5, {"--silent"});
  options.resize(8);
  auto instruments = InstrumentsOnOnePort(addresses, options);
  ASSERT_EQ(instruments.size(), 8u);
  const auto path = dir.Write("image.bin", testing::ImageBytes(1000));
  const auto report = dir.path() + "/report.jsonl";
  testing::ChildProcess cli(
      FleetCommand({"--jobs", "4", "--max-failures", "1", "--quiet", "--reply-timeout", "30",
                    "--report", report, "--port", instruments[0]->port_text()},
                   path, addresses));
  // Waits until the instrument holds an upgrade: it has the request and does not answer.
  const auto holding = [&](std::size_t i) {
    for (std::optional<std::string> line; (line = instruments[i]->NextLine());) {
      if (line->ends_with(" not answering")) return true;
    }
    return false;
  };
  for (std::size_t i = 0; i < 4; ++i) ASSERT_TRUE(holding(i)) << addresses[i];

  instruments[0]->process().Kill();  // one failure: within the limit, the next one starts
  ASSERT_TRUE(holding(4));
  instruments[1]->process().Kill();  // two: no new upgrade starts
  for (std::size_t i = 2; i < 5; ++i) instruments[i]->process().Kill();

  EXPECT_EQ(cli.Wait(), 6);
  // The failures of those that ran on may come before the stop's line or after it.
  std::vector<std::string> said = Lines(cli.err()), expected;
  for (std::size_t i = 0; i < 5; ++i) {
    expected.push_back(addresses[i] + ": Instrument not READY");
    expected.push_back(addresses[i] + ": the instrument closed the connection without answering");
  }
  expected.push_back(
      "tolvane-cli: stopped after 2 failures (--max-failures 1); 3 instruments not started");
  std::sort(said.begin(), said.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(said, expected);
  const auto lines = Lines(ReadFile(report));
  ASSERT_EQ(lines.size(), 8u);
  std::map<std::string, std::string> by_address;
  for (const auto& line : lines) by_address[ReportField(line, "address")] = line;
  for (std::size_t i = 0; i < 5; ++i) {
    const std::string& line = by_address[Quoted(addresses[i])];
    EXPECT_EQ(ReportField(line, "outcome"), "\"not READY\"") << line;
    EXPECT_EQ(ReportField(line, "exit_status"), "1") << line;
  }
  // The ones never started come last, in the order given.
  for (std::size_t i = 5; i < 8; ++i) {
    ExpectNotStarted(lines[i], addresses[i], "stopped after 2 failures (--max-failures 1)");
  }
#ifndef _WIN32
  for (std::size_t i = 5; i < 8; ++i) EXPECT_EQ(ConnectionsServed(*instruments[i]), 0u);
#endif
}

// An upgrade that runs when the limit is passed finishes, its retries included.
TEST(CliMaxFailures, RunningUpgradesFinishWithTheirRetries) {
  TempDir dir;
  const std::vector<std::string> addresses = {"127.0.0.96", "127.0.0.97", "127.0.0.98"};
  auto instruments = InstrumentsOnOnePort(addresses, {{"--reply", "BUSY"}, {"--silent"}, {}});
  ASSERT_EQ(instruments.size(), 3u);
  const auto path = dir.Write("image.bin", testing::ImageBytes(1000));
  const auto report = dir.path() + "/report.jsonl";
  testing::ChildProcess cli(
      CliCommand({"--jobs", "2", "--max-failures", "0", "--retries", "1", "--retry-delay", "0",
                  "--report", report, "--port", instruments[0]->port_text(), path, addresses[0],
                  addresses[1], addresses[2]}));
  // The first fails twice, and that is one failure too many, while the second holds its upgrade.
  int ended = 0;
  for (std::optional<std::string> line; ended < 2 && (line = cli.ReadLine());) {
    ended += *line == "127.0.0.96: No image bytes sent.";
  }
  ASSERT_EQ(ended, 2);
  for (std::optional<std::string> line;
       (line = instruments[1]->NextLine()) && !line->ends_with(" not answering");) {
  }
  instruments[1]->process().Kill();  // its first attempt fails, and its second finds no one

  EXPECT_EQ(cli.Wait(), 6);
  const auto lines = Lines(ReadFile(report));
  ASSERT_EQ(lines.size(), 5u);
  std::vector<std::string> second;
  for (const auto& line : lines) {
    if (ReportField(line, "address") == Quoted(addresses[1])) second.push_back(line);
  }
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(ReportField(second[1], "attempt"), "2");
  EXPECT_EQ(ReportField(second[1], "outcome"), "\"network failure\"");
  ExpectNotStarted(lines[4], addresses[2], "stopped after 1 failure (--max-failures 0)");
}

// A run that skips what was sent before counts its percentages of the instruments it upgrades.
TEST(CliMaxFailures, PercentageOfTheInstrumentsToUpgrade) {
  TempDir dir;
  const std::vector<std::string> addresses = {"127.0.0.111", "127.0.0.112", "127.0.0.113",
                                              "127.0.0.114", "127.0.0.115"};
  auto instruments =
      InstrumentsOnOnePort(addresses, {{}, {}, {"--reply", "BUSY"}, {"--reply", "BUSY"}, {}});
  ASSERT_EQ(instruments.size(), 5u);
  const auto path = dir.Write("image.bin", testing::ImageBytes(1000));
  const auto earlier = dir.path() + "/earlier.jsonl";
  const std::string port = instruments[0]->port_text();
  ASSERT_EQ(
      RunToEnd(CliCommand({"--report", earlier, "--port", port, path, addresses[0], addresses[1]}))
          .status,
      0);

  const auto report = dir.path() + "/report.jsonl";
  const auto cli = RunToEnd(FleetCommand({"--skip-sent", earlier, "--max-failures", "50%",
                                          "--quiet", "--report", report, "--port", port},
                                         path, addresses));

  // Two failures of the three to upgrade are more than half; of all five they would not be.
  EXPECT_EQ(cli.status, 6);
  EXPECT_TRUE(cli.err.ends_with(
      "tolvane-cli: stopped after 2 failures (--max-failures 50%); 1 instrument not started\n"))
      << cli.err;
  const auto lines = Lines(ReadFile(report));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(ReportField(lines[0], "outcome"), "\"skipped\"");
  EXPECT_EQ(ReportField(lines[1], "outcome"), "\"skipped\"");
  ExpectNotStarted(lines[4], addresses[4], "stopped after 2 failures (--max-failures 50%)");
}

// What the report says was sent with this image's hash on this port is not sent again, and the
// summary and the report say when it was; another image is sent to all.
TEST(CliSkipSent, SkipsWhatWasSentWithTheSameImageOnly) {
  TempDir dir;
  const std::vector<std::string> addresses = {"127.0.0.121", "127.0.0.122", "127.0.0.123"};
  // The second says BUSY once and ends; a mended one takes its place.
  auto instruments = InstrumentsOnOnePort(addresses, {{}, {"--reply", "BUSY", "--count", "1"}, {}});
  ASSERT_EQ(instruments.size(), 3u);
  const std::string port = instruments[0]->port_text();
  const std::string image = testing::ImageBytes(5000);
  const auto path = dir.Write("image.bin", image);
  const auto report = dir.path() + "/report.jsonl";
  const std::vector<std::string> run = {"--report", report,       "--port",     port,
                                        path,       addresses[0], addresses[1], addresses[2]};
  const auto with = [&](std::vector<std::string> before) {
    before.insert(before.end(), run.begin(), run.end());
    return CliCommand(before);
  };
  ASSERT_EQ(RunToEnd(with({"--quiet"})).status, 1);
  const auto first = Lines(ReadFile(report));
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(instruments[1]->process().Wait(), 0);
  Instrument mended({}, addresses[1], instruments[0]->port());
  ASSERT_TRUE(mended.listening());

  // Read first, then appended to: the report of the run before is this run's report too.
  const auto again = RunToEnd(with({"--skip-sent", report}));

  EXPECT_EQ(again.status, 0) << again.err;
  const auto lines = Lines(ReadFile(report));
  ASSERT_EQ(lines.size(), 6u);
  // To the second, as the earlier line ended.
  const auto sent_at = [](const std::string& line) {
    const std::string end = ReportField(line, "end");
    return "already sent " + end.substr(1, 19) + "Z";
  };
  // The skipped ones first, as the run starts.
  for (const std::size_t i : {std::size_t{0}, std::size_t{2}}) {
    const std::string& line = lines[3 + i / 2];
    SCOPED_TRACE(line);
    EXPECT_EQ(ReportField(line, "address"), Quoted(addresses[i]));
    EXPECT_EQ(ReportField(line, "outcome"), "\"skipped\"");
    EXPECT_EQ(ReportField(line, "message"), Quoted(sent_at(first[i])));
    EXPECT_EQ(ReportField(line, "exit_status"), "0");
    EXPECT_EQ(ReportField(line, "attempt"), "0");
    EXPECT_EQ(ReportField(line, "sent"), "0");
    // The attempt that sent it, as the earlier line has it, so that the next run finds it here.
    EXPECT_EQ(ReportField(line, "start"), ReportField(first[i], "start"));
    EXPECT_EQ(ReportField(line, "end"), ReportField(first[i], "end"));
    EXPECT_EQ(ReportField(line, "sha256"), Quoted(Sha256Hex(image)));
    EXPECT_NE(again.out.find(addresses[i] + ": Skipped: " + sent_at(first[i]) + ".\n"),
              std::string::npos)
        << again.out;
  }
  EXPECT_EQ(ReportField(lines[5], "address"), Quoted(addresses[1]));
  EXPECT_EQ(ReportField(lines[5], "outcome"), "\"sent\"");
  const auto rows = SummaryRows(again.out);
  ASSERT_EQ(rows.size(), 3u) << again.out;
  EXPECT_EQ(rows[0], "127.0.0.121  skipped  none          -       0         " + sent_at(first[0]));

  // Nothing is left: every instrument is skipped, by its sent line or its skipped one. On another
  // port, or with another image, none is.
  const std::string none =
      "Inputs accepted for 3 instruments (0 already sent, to be skipped); "
      "dry run, nothing sent.\n";
  const auto dry = [&](const std::string& dry_port, const std::string& dry_path) {
    return RunToEnd(CliCommand({"--dry-run", "--skip-sent", report, "--port", dry_port, dry_path,
                                addresses[0], addresses[1], addresses[2]}))
        .out;
  };
  EXPECT_EQ(dry(port, path),
            "Inputs accepted for 3 instruments (3 already sent, to be skipped); "
            "dry run, nothing sent.\n");
  EXPECT_EQ(dry(std::to_string(instruments[0]->port() + 1), path), none);
  const std::string other_image = testing::ImageBytes(5001);
  const auto other_path = dir.Write("other.bin", other_image);
  EXPECT_EQ(dry(port, other_path), none);
  const auto other = RunToEnd(CliCommand({"--quiet", "--skip-sent", report, "--port", port,
                                          other_path, addresses[0], addresses[1], addresses[2]}));
  EXPECT_EQ(other.status, 0) << other.err;
  // Each instrument's upgrades: the image once, then the other image.
  const auto upgraded_with_the_other = [&](Instrument& instrument) {
    const auto one = instrument.NextReport();
    const auto two = instrument.NextReport();
    return one && one->sha256 == Sha256Hex(image) && two && two->sha256 == Sha256Hex(other_image);
  };
  EXPECT_TRUE(upgraded_with_the_other(*instruments[0]));
  EXPECT_TRUE(upgraded_with_the_other(mended));
  EXPECT_TRUE(upgraded_with_the_other(*instruments[2]));
#ifndef _WIN32
  EXPECT_EQ(ConnectionsServed(*instruments[0]), 2u);  // the first run's and the other image's
  EXPECT_EQ(ConnectionsServed(mended), 2u);
#endif
}

// A report that is not whole, or is missing, is refused, in a dry run too, and none of it is taken
// as said.
TEST(CliSkipSent, AReportThatDoesNotParseIsRefused) {
  TempDir dir;
  Instrument instrument({}, "127.0.0.124");
  ASSERT_TRUE(instrument.listening());
  const auto path = dir.Write("image.bin", testing::ImageBytes(100));
  const auto report = dir.path() + "/report.jsonl";
  ASSERT_EQ(RunToEnd(CliCommand({"--report", report, "--port", instrument.port_text(), path,
                                 "127.0.0.124"}))
                .status,
            0);
  const std::string whole = ReadFile(report);
  const auto torn = dir.Write("torn.jsonl", whole + whole.substr(0, whole.size() / 2));
  const auto missing = dir.path() + "/missing.jsonl";
  const auto fresh = dir.path() + "/fresh.jsonl";

  struct Case {
    std::string earlier, report, error;
  };
  const Case cases[] = {
      {torn, torn, "tolvane-cli: " + torn + ":2: not a report line\n"},
      {missing, fresh,
       "tolvane-cli: cannot open the earlier report " + missing + ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    for (const std::string run : {"--jobs=1", "--dry-run"}) {
      const auto cli =
          RunToEnd(CliCommand({run, "--skip-sent", c.earlier, "--report", c.report, "--port",
                               instrument.port_text(), path, "127.0.0.124"}));
      EXPECT_EQ(cli.status, 64) << c.earlier << " " << run;
      EXPECT_EQ(cli.err, c.error);
      EXPECT_EQ(cli.out, "");
    }
  }
  EXPECT_EQ(ReadFile(torn), whole + whole.substr(0, whole.size() / 2));
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_FALSE(std::filesystem::exists(fresh));

  // The report a run goes on from may be its own, which its first run has yet to make.
  const auto first = RunToEnd(CliCommand({"--skip-sent", fresh, "--report", fresh, "--port",
                                          instrument.port_text(), path, "127.0.0.124"}));
  EXPECT_EQ(first.status, 0) << first.err;
  const auto lines = Lines(ReadFile(fresh));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(ReportField(lines[0], "outcome"), "\"sent\"");
#ifndef _WIN32
  EXPECT_EQ(ConnectionsServed(instrument), 2u);  // the first run's and the fresh report's
#endif
}

}  // namespace
}  // namespace tolvane
