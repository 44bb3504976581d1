// tolvane-cli on a production line: the report file, address lists, retries and Ctrl-C, against
// tolvane-instrument as a real process on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/loopback_peer.h"
#include "tests/support/temp_files.h"
#include "tests/support/tool_processes.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::CliCommand;
using testing::Instrument;
using testing::InstrumentsOnOnePort;
using testing::Lines;
using testing::ReadFile;
using testing::ReportField;
using testing::RunToEnd;
using testing::Sha256Hex;
using testing::TempDir;

// Larger than the loopback buffers of both ends hold, so that a transfer can be caught running.
constexpr std::size_t kBigImage = 32u << 20;

std::string Quoted(const std::string& text) {
  return "\"" + text + "\"";
}

// Now in UTC as the report writes it, by the C library's clock arithmetic.
std::string UtcNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%03lldZ",
                static_cast<long long>(milliseconds));
  return text;
}

std::string Sha256Sum(const std::string& path) {
  const auto sum = RunToEnd({"/usr/bin/sha256sum", path});
  return sum.out.substr(0, 64);
}

unsigned long ConnectionsServed(Instrument& instrument) {
  EXPECT_EQ(instrument.Stop(), 0);
  const std::string& out = instrument.process().out();
  const auto at = out.rfind("connections served: ");
  return at == std::string::npos ? 999 : std::stoul(out.substr(at + 20));
}

TEST(CliReport, OneLinePerUpgradeWithEveryField) {
  TempDir dir;
  Instrument instrument({}, "127.0.0.31");
  ASSERT_TRUE(instrument.listening());
  const std::string image = testing::ImageBytes(100000);
  const auto path = dir.Write("image.bin", image);
  const auto report = dir.path() + "/report.jsonl";

  const std::string before = UtcNow();
  const auto first = RunToEnd(
      CliCommand({"--report", report, "--port", instrument.port_text(), path, "127.0.0.31"}));
  const auto second = RunToEnd(
      CliCommand({"--report", report, "--port", instrument.port_text(), path, "127.0.0.31"}));
  const std::string after = UtcNow();

  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(second.status, 0);
  // Each run adds its line; none replaces what an earlier run wrote.
  const auto lines = Lines(ReadFile(report));
  ASSERT_EQ(lines.size(), 2u);
  const std::string& line = lines[0];
  EXPECT_TRUE(line.starts_with("{\"start\":\"") && line.ends_with("}")) << line;
  const std::regex iso_utc(R"("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")");
  const std::string start = ReportField(line, "start"), end = ReportField(line, "end");
  EXPECT_TRUE(std::regex_match(start, iso_utc)) << start;
  EXPECT_TRUE(std::regex_match(end, iso_utc)) << end;
  EXPECT_LE(Quoted(before), start);
  EXPECT_LE(start, end);
  EXPECT_LE(end, Quoted(after));
  EXPECT_EQ(ReportField(line, "address"), "\"127.0.0.31\"");
  EXPECT_EQ(ReportField(line, "port"), instrument.port_text());
  EXPECT_EQ(ReportField(line, "firmware"), Quoted(path));
  EXPECT_EQ(ReportField(line, "announced"), "100000");
  EXPECT_EQ(ReportField(line, "sent"), "100000");
  EXPECT_EQ(ReportField(line, "outcome"), "\"sent\"");
  EXPECT_EQ(ReportField(line, "message"), "null");
  EXPECT_EQ(ReportField(line, "exit_status"), "0");
  EXPECT_EQ(ReportField(line, "attempt"), "1");

  // The hash of the bytes as they were sent: what sha256sum says of the file, what the instrument
  // says it received, and what the last words and the report say.
  const std::string sha256 = Sha256Sum(path);
  EXPECT_EQ(sha256, Sha256Hex(image));
  EXPECT_EQ(ReportField(line, "sha256"), Quoted(sha256));
  EXPECT_NE(first.out.find(", image SHA-256 " + sha256 + "; "), std::string::npos) << first.out;
  const auto received = instrument.NextReport();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->sha256, sha256);
}

TEST(CliReport, OnStandardOutputWithProgressOnStandardError) {
  TempDir dir;
  Instrument instrument({}, "127.0.0.31");
  ASSERT_TRUE(instrument.listening());
  const auto path = dir.Write("image.bin", testing::ImageBytes(5000));

  const auto cli =
      RunToEnd(CliCommand({"--report", "-", "--port", instrument.port_text(), path, "127.0.0.31"}));

  EXPECT_EQ(cli.status, 0);
  const auto lines = Lines(cli.out);
  ASSERT_EQ(lines.size(), 1u) << cli.out;
  EXPECT_EQ(ReportField(lines[0], "outcome"), "\"sent\"");
  EXPECT_NE(cli.err.find("Firmware File transfer complete\nSent 5000 of 5000 bytes in "),
            std::string::npos)
      << cli.err;
}

struct FailedAttempt {
  const char* name;
  std::vector<std::string> instrument_options;
  std::size_t image_size;
  bool refused_port;  // connect to a port that refuses
  const char* outcome;
  const char* message;
  const char* exit_status;
  bool announced;
  bool file_error = false;  // the image is cut short while it is sent
};

void PrintTo(const FailedAttempt& c, std::ostream* os) {
  *os << c.name;
}

// Waits until `cli` streams the image at `path`, then cuts the file short under it, so that it
// ends before the size announced.
void CutShortWhileStreaming(ChildProcess& cli, const std::string& path) {
  std::optional<std::string> line;
  while ((line = cli.ReadLine()) && *line != "Firmware file transfer in progress..") {
  }
  ASSERT_TRUE(line);
  std::filesystem::resize_file(path, 0);
}

class CliReportFailures : public ::testing::TestWithParam<FailedAttempt> {};

TEST_P(CliReportFailures, OutcomeMessageAndStatusAsShown) {
  const FailedAttempt& c = GetParam();
  TempDir dir;
  Instrument instrument(c.instrument_options, "127.0.0.32");
  ASSERT_TRUE(instrument.listening());
  testing::RefusingPort refusing;
  const std::string port =
      c.refused_port ? std::to_string(refusing.port()) : instrument.port_text();
  const auto path = dir.Write("image.bin", testing::ImageBytes(c.image_size));
  const auto report = dir.path() + "/report.jsonl";

  ChildProcess cli(CliCommand(
      {"--report", report, "--port", port, path, c.refused_port ? "127.0.0.1" : "127.0.0.32"}));
  if (c.file_error) CutShortWhileStreaming(cli, path);
  const int status = cli.Wait();

  const auto lines = Lines(ReadFile(report));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(status, std::stoi(c.exit_status));
  EXPECT_EQ(ReportField(lines[0], "outcome"), Quoted(c.outcome));
  EXPECT_EQ(ReportField(lines[0], "message"), Quoted(c.message));
  EXPECT_EQ(ReportField(lines[0], "exit_status"), c.exit_status);
  EXPECT_EQ(ReportField(lines[0], "sha256"), "null");
  if (c.announced) {
    EXPECT_EQ(ReportField(lines[0], "announced"), std::to_string(c.image_size));
    EXPECT_LT(std::stoull(ReportField(lines[0], "sent")), c.image_size);
  } else {
    EXPECT_EQ(ReportField(lines[0], "announced"), "null");
    EXPECT_EQ(ReportField(lines[0], "sent"), "0");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CliReportFailures,
                         ::testing::Values(FailedAttempt{"NotReady",
                                                         {"--reply", "BUSY"},
                                                         100,
                                                         false,
                                                         "not READY",
                                                         "Instrument not READY: answered "
                                                         R"(\"BUSY\")",  // as JSON has it
                                                         "1",
                                                         false},
                                           FailedAttempt{"ClosedUnanswered",
                                                         {"--close"},
                                                         100,
                                                         false,
                                                         "not READY",
                                                         "Instrument not READY: closed the "
                                                         "connection without answering",
                                                         "1",
                                                         false},
                                           FailedAttempt{"Refused",
                                                         {},
                                                         100,
                                                         true,
                                                         "network failure",
                                                         "connection refused by the remote host!",
                                                         "1",
                                                         false},
                                           FailedAttempt{"Reset",
                                                         {"--reset-after", "65536"},
                                                         kBigImage,
                                                         false,
                                                         "network failure",
                                                         "Connection reset by the instrument",
                                                         "1",
                                                         true},
                                           FailedAttempt{"ImageShrinks",
                                                         {"--rate", "4000000"},
                                                         kBigImage,
                                                         false,
                                                         "file error",
                                                         "File exception error! (the firmware "
                                                         "file changed while it was sent)",
                                                         "2",
                                                         true,
                                                         true}),
                         [](const ::testing::TestParamInfo<FailedAttempt>& case_info) {
                           return case_info.param.name;
                         });

// A report that cannot be written is bad usage, found before anything is sent, and no input is
// ever taken for the report.
TEST(CliReport, UnusableReportIsAUsageError) {
  TempDir dir;
  Instrument instrument({}, "127.0.0.33");
  ASSERT_TRUE(instrument.listening());
  const std::string image = testing::ImageBytes(3000);
  const auto path = dir.Write("image.bin", image);
  const auto fleet = dir.Write("fleet.txt", "127.0.0.33\n");

  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir.path() + "/missing/report.jsonl", "tolvane-cli: cannot open the report "},
      {dir.path(), "tolvane-cli: cannot open the report "},
      {path, "tolvane-cli: the report " + path + " would write into an input\n"},
      {fleet, "tolvane-cli: the report " + fleet + " would write into an input\n"},
  };
  for (const auto& [report, error] : cases) {
    for (const std::string run : {"--jobs=1", "--dry-run"}) {
      const auto cli = RunToEnd(CliCommand(
          {run, "--report", report, "--addresses", fleet, "--port", instrument.port_text(), path}));
      EXPECT_EQ(cli.status, 64) << report << " " << run;
      EXPECT_TRUE(cli.err.starts_with(error)) << cli.err;
      EXPECT_EQ(cli.out, "");
    }
  }
  // The list may come on standard input, from the file the report names.
  const auto piped = RunToEnd(
      CliCommand({"--report", fleet, "--addresses", "-", "--port", instrument.port_text(), path}),
      {.input_path = fleet});
  EXPECT_EQ(piped.status, 64);
  EXPECT_EQ(piped.err, "tolvane-cli: the report " + fleet + " would write into an input\n");
  EXPECT_EQ(ReadFile(path), image);
  EXPECT_EQ(ReadFile(fleet), "127.0.0.33\n");
  EXPECT_EQ(ConnectionsServed(instrument), 0u);
}

// A report that stops taking lines (here a file that may not grow past its first byte) is said
// once; the upgrades go on.
TEST(CliReport, WriteFailureIsShownOnceAndFailsTheRun) {
  TempDir dir;
  const std::vector<std::string> addresses = {"127.0.0.41", "127.0.0.42"};
  auto instruments = InstrumentsOnOnePort(addresses, {{}, {}});
  ASSERT_EQ(instruments.size(), 2u);
  const auto path = dir.Write("image.bin", testing::ImageBytes(1000));
  const auto report = dir.path() + "/report.jsonl";

  const auto cli =
      RunToEnd({"/usr/bin/prlimit", "--fsize=1", TOLVANE_CLI_PATH, "--report", report, "--port",
                instruments[0]->port_text(), path, addresses[0], addresses[1]});

  EXPECT_EQ(cli.status, 4);
  EXPECT_EQ(cli.err, "tolvane-cli: cannot write the report " + report + ": File too large\n");
  EXPECT_EQ(ReadFile(report), "");
  for (auto& instrument : instruments) EXPECT_EQ(ConnectionsServed(*instrument), 1u);
}

// A line that the file takes only in part is taken back, so that the lines of the next run still
// parse: here the file may grow by a few bytes only (as a full disk lets it).
TEST(CliReport, LineThatDoesNotFitLeavesNothingBehind) {
  TempDir dir;
  Instrument instrument({}, "127.0.0.43");
  ASSERT_TRUE(instrument.listening());
  const auto path = dir.Write("image.bin", testing::ImageBytes(1000));
  const std::string earlier = "{\"earlier\":\"run\"}\n";
  const auto report = dir.Write("report.jsonl", earlier);
  const std::string room = std::to_string(earlier.size() + 20);

  const auto cli = RunToEnd({"/usr/bin/prlimit", "--fsize=" + room, TOLVANE_CLI_PATH, "--report",
                             report, "--port", instrument.port_text(), path, "127.0.0.43"});

  EXPECT_EQ(cli.status, 4) << cli.err;
  EXPECT_TRUE(cli.err.starts_with("tolvane-cli: cannot write the report " + report + ": "))
      << cli.err;
  EXPECT_EQ(ReadFile(report), earlier);
  EXPECT_EQ(ConnectionsServed(instrument), 1u);
}

TEST(CliAddresses, FleetFromFilesAndTheCommandLineEachUpgradedOnce) {
  TempDir dir;
  const std::vector<std::string> addresses = {"127.0.0.34", "127.0.0.35", "127.0.0.36"};
  auto instruments = InstrumentsOnOnePort(addresses, {{}, {}, {}});
  ASSERT_EQ(instruments.size(), 3u);
  const std::string image = testing::ImageBytes(20000);
  const auto path = dir.Write("image.bin", image);
  // Saved by a Windows editor: a byte order mark first, CR LF line ends.
  const auto fleet = dir.Write("fleet.txt",
                               "\xEF\xBB\xBF# line 4, rack 2\r\n"
                               "127.0.0.34\r\n"
                               "\n"
                               "  127.0.0.35   # the spare\n"
                               "127.0.0.34\n");

  // Standard input is a list too: the shell pipes one address into it.
  const auto cli =
      RunToEnd({"/bin/sh", "-c", "printf '127.0.0.36\\n127.0.0.035\\n' | exec \"$0\" \"$@\"",
                TOLVANE_CLI_PATH, "--addresses", fleet, "--addresses", "-", "--jobs", "2", "--port",
                instruments[0]->port_text(), path, "127.0.0.36"});

  EXPECT_EQ(cli.status, 0) << cli.err;
  const auto summary = cli.out.substr(cli.out.rfind("\ninstrument ") + 1);
  const auto rows = Lines(summary);
  ASSERT_EQ(rows.size(), 4u) << summary;
  EXPECT_TRUE(std::regex_match(rows[0], std::regex("instrument +outcome +bytes sent +time +"
                                                   "attempts +sha256 or reason")))
      << rows[0];
  // In the order first listed, each with its attempts and the hash of the image it was sent.
  const std::string row_end = R"( +sent +20000 of 20000 +\d+\.\d\d s +1 +)" + Sha256Hex(image);
  EXPECT_TRUE(std::regex_match(rows[1], std::regex(R"(127\.0\.0\.36)" + row_end))) << rows[1];
  EXPECT_TRUE(std::regex_match(rows[2], std::regex(R"(127\.0\.0\.34)" + row_end))) << rows[2];
  EXPECT_TRUE(std::regex_match(rows[3], std::regex(R"(127\.0\.0\.35)" + row_end))) << rows[3];
  for (auto& instrument : instruments) EXPECT_EQ(ConnectionsServed(*instrument), 1u);
}

// Every bad list is found before anything is sent.
TEST(CliAddresses, BadListsSendNothing) {
  TempDir dir;
  Instrument instrument({}, "127.0.0.37");
  ASSERT_TRUE(instrument.listening());
  const auto path = dir.Write("image.bin", testing::ImageBytes(100));
  const auto bad_line = dir.Write("bad.txt", "127.0.0.37\n# next is wrong\n127.0.0\n");
  const auto comments_only = dir.Write("empty.txt", "# nothing yet\n\n");
  const auto zero_byte = dir.Write("zero.txt", std::string("127.0.0.37\0\n", 12));
  std::filesystem::create_directory(dir.path() + "/folder");

  struct Case {
    std::string list;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {bad_line, 3, bad_line + ":3: 127.0.0: IP Address is not Proper!\n"},
      {zero_byte, 3, zero_byte + ":1: 127.0.0.37\\x00: IP Address is not Proper!\n"},
      {dir.path() + "/none.txt", 64,
       "tolvane-cli: cannot open the address list " + dir.path() +
           "/none.txt: No such file or directory\n"},
      {dir.path() + "/folder", 64,
       "tolvane-cli: cannot read the address list " + dir.path() + "/folder: Is a directory\n"},
      {comments_only, 64, "tolvane-cli: no ADDRESS given\n"},
      {"/dev/zero", 64, "tolvane-cli: /dev/zero:1: line too long\n"},
  };
  for (const auto& c : cases) {
    const auto cli =
        RunToEnd(CliCommand({"--addresses", c.list, "--port", instrument.port_text(), path}));
    EXPECT_EQ(cli.status, c.status) << c.list;
    EXPECT_TRUE(cli.err.starts_with(c.error)) << cli.err;
    EXPECT_EQ(cli.out, "");
  }
  EXPECT_EQ(ConnectionsServed(instrument), 0u);
}

TEST(CliRetries, NotReadyIsTriedAgainOnANewConnection) {
  TempDir dir;
  Instrument instrument({"--reply", "BUSY"}, "127.0.0.38");
  ASSERT_TRUE(instrument.listening());
  const auto path = dir.Write("image.bin", testing::ImageBytes(100));
  const auto report = dir.path() + "/report.jsonl";

  const auto cli = RunToEnd(CliCommand({"--retries", "2", "--retry-delay", "0", "--report", report,
                                        "--port", instrument.port_text(), path, "127.0.0.38"}));

  EXPECT_EQ(cli.status, 1);
  EXPECT_NE(cli.out.find("Trying again in 0 s: attempt 2 of 3.\n"), std::string::npos);
  EXPECT_NE(cli.out.find("Trying again in 0 s: attempt 3 of 3.\n"), std::string::npos);
  const auto lines = Lines(ReadFile(report));
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ReportField(lines[i], "attempt"), std::to_string(i + 1));
    EXPECT_EQ(ReportField(lines[i], "outcome"), "\"not READY\"");
  }
  EXPECT_EQ(ConnectionsServed(instrument), 3u);
}

TEST(CliRetries, FileErrorsAreNeverRetried) {
  TempDir dir;
  Instrument instrument({"--rate", "4000000"}, "127.0.0.38");
  ASSERT_TRUE(instrument.listening());
  const auto path = dir.Write("image.bin", testing::ImageBytes(kBigImage));
  const auto report = dir.path() + "/report.jsonl";

  ChildProcess cli(CliCommand({"--retries", "3", "--retry-delay", "0", "--report", report, "--port",
                               instrument.port_text(), path, "127.0.0.38"}));
  CutShortWhileStreaming(cli, path);

  EXPECT_EQ(cli.Wait(), 2);
  EXPECT_EQ(Lines(ReadFile(report)).size(), 1u);
  EXPECT_EQ(cli.out().find("Trying again"), std::string::npos);
  EXPECT_EQ(ConnectionsServed(instrument), 1u);
}

// How far the process that holds `path` open has read it: the offset of its descriptor.
std::optional<std::uint64_t> OffsetOfTheReader(const std::string& path) {
  std::error_code error;
  for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
    try {
      for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", error)) {
        if (std::filesystem::read_symlink(fd.path(), error) != path) continue;
        std::ifstream info(process.path() / "fdinfo" / fd.path().filename());
        std::string field;
        std::uint64_t offset = 0;
        if (info >> field >> offset && field == "pos:") return offset;
      }
    } catch (const std::filesystem::filesystem_error&) {
      // The process ended while its descriptors were read: not the one looked for.
    }
  }
  return std::nullopt;
}

// The image rewritten in place while it goes out, its size kept: zeros at 1 MB, already sent, and
// at 50 MB, not yet sent. The instrument must not take a mixture for a whole image: a file error,
// never "complete", and no hash.
TEST(CliFileChanged, RewriteUnderTheTransferIsAFileError) {
  TempDir dir;
  Instrument instrument({"--rate", "4000000"}, "127.0.0.71");
  ASSERT_TRUE(instrument.listening());
  constexpr std::size_t kImage = 64u << 20;
  const auto path = dir.Write("image.bin", testing::ImageBytes(kImage));
  // An hour back, so that a coarse clock cannot leave the rewrite's time where it was.
  std::filesystem::last_write_time(path,
                                   std::filesystem::last_write_time(path) - std::chrono::hours(1));
  const auto report = dir.path() + "/report.jsonl";
  ChildProcess cli(
      CliCommand({"--report", report, "--port", instrument.port_text(), path, "127.0.0.71"}));
  std::optional<std::string> line;
  while ((line = cli.ReadLine()) && *line != "Firmware file transfer in progress..") {
  }
  ASSERT_TRUE(line);
  // Read to 2 MiB: the blocks before the one being sent have been handed to the connection.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::optional<std::uint64_t> offset;
  while ((offset = OffsetOfTheReader(path)).value_or(0) < (2u << 20) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_GE(offset.value_or(0), 2u << 20);
  ASSERT_LT(*offset, 50'000'000u);
  {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    const std::string zeros(4096, '\0');
    file.seekp(1'000'000).write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    file.seekp(50'000'000).write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    ASSERT_TRUE(file.good());
  }

  EXPECT_EQ(cli.Wait(), 2);
  EXPECT_NE(cli.err().find("File exception error!"), std::string::npos) << cli.err();
  EXPECT_EQ(cli.out().find("complete"), std::string::npos) << cli.out();
  const auto lines = Lines(ReadFile(report));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(ReportField(lines[0], "message"),
            "\"File exception error! (the firmware file changed while it was sent)\"");
  EXPECT_EQ(ReportField(lines[0], "sha256"), "null");
  EXPECT_LT(std::stoull(ReportField(lines[0], "sent")), kImage);
  // Reset, so that the instrument never takes what it has for the whole.
  const auto received = instrument.NextReport();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->verdict, "short (reset by the client)");
}

// No descriptor left to open the image with is no fault of the image: it is told as such and
// tried again. The limit is raised from a few descriptors until the socket still gets one and the
// image does not.
TEST(CliRetries, NoDescriptorForTheImageIsToldAndTriedAgain) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers' checks need descriptors of their own";
#endif
  TempDir dir;
  // The next attempt comes at once, maybe while the last connection is still being wound up.
  Instrument instrument({"--parallel", "2"}, "127.0.0.44");
  ASSERT_TRUE(instrument.listening());
  const std::string image = testing::ImageBytes(1000);
  const auto path = dir.Write("image.bin", image);
  const auto report = dir.path() + "/report.jsonl";
  const std::string message = "No more file descriptors available to open the firmware file!";
  bool seen = false;
  for (int limit = 4; limit <= 16 && !seen; ++limit) {
    std::filesystem::remove(report);
    // Approved, so that the image's own reader is done with its descriptor before any socket.
    const auto cli =
        RunToEnd({"/usr/bin/prlimit", "--nofile=" + std::to_string(limit), TOLVANE_CLI_PATH,
                  "--retries", "1", "--retry-delay", "0", "--report", report, "--expect-sha256",
                  Sha256Hex(image), "--port", instrument.port_text(), path, "127.0.0.44"});
    const auto lines = Lines(ReadFile(report));
    if (lines.empty() || ReportField(lines[0], "outcome") != Quoted("no descriptors")) continue;
    seen = true;
    EXPECT_EQ(cli.status, 1);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(ReportField(lines[0], "message"), Quoted(message));
    EXPECT_EQ(ReportField(lines[0], "exit_status"), "1");
    EXPECT_EQ(ReportField(lines[1], "attempt"), "2");
    EXPECT_EQ(cli.err, "127.0.0.44: " + message + "\n127.0.0.44: " + message + "\n");
    EXPECT_NE(cli.out.find("Trying again in 0 s: attempt 2 of 2.\n"), std::string::npos);
  }
  EXPECT_TRUE(seen);
}

// A link that comes back: the instrument starts listening on the port only after the first
// attempts were refused. The exit status is that of the last attempt, and the delay is kept.
TEST(CliRetries, FlakyLinkRecoversAndTheLastAttemptCounts) {
  TempDir dir;
  const std::string image = testing::ImageBytes(50000);
  const auto path = dir.Write("image.bin", image);
  const auto report = dir.path() + "/report.jsonl";
  std::optional<testing::RefusingPort> refusing(std::in_place);
  const std::string port = std::to_string(refusing->port());

  const auto started = std::chrono::steady_clock::now();
  ChildProcess cli(CliCommand({"--retries", "8", "--retry-delay", "0.3", "--report", report,
                               "--port", port, path, "127.0.0.1"}));
  std::optional<std::string> line;
  while ((line = cli.ReadLine()) && !line->starts_with("Trying again in 0.3 s: attempt 2 of 9")) {
  }
  ASSERT_TRUE(line);
  refusing.reset();
  Instrument instrument({}, "127.0.0.1", static_cast<std::uint16_t>(std::stoul(port)));
  ASSERT_TRUE(instrument.listening());

  EXPECT_EQ(cli.Wait(), 0);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto lines = Lines(ReadFile(report));
  ASSERT_GE(lines.size(), 2u);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(ReportField(lines[i], "outcome"), "\"network failure\"");
    EXPECT_EQ(ReportField(lines[i], "exit_status"), "1");
  }
  EXPECT_EQ(ReportField(lines.back(), "outcome"), "\"sent\"");
  EXPECT_EQ(ReportField(lines.back(), "attempt"), std::to_string(lines.size()));
  EXPECT_EQ(ReportField(lines.back(), "sha256"), Quoted(Sha256Hex(image)));
  // One delay of 0.3 s before each attempt after the first.
  EXPECT_GE(elapsed, 300ms * static_cast<int>(lines.size() - 1));
}

class CliInterrupt : public ::testing::TestWithParam<int> {};

// The running upgrade ends at once and is reported as interrupted; the next is never started,
// and the report says so too: it has a line for every instrument.
TEST_P(CliInterrupt, RunningUpgradesEndAndAreReported) {
  TempDir dir;
  const std::vector<std::string> addresses = {"127.0.0.39", "127.0.0.40"};
  auto instruments = InstrumentsOnOnePort(addresses, {{"--rate", "2000000"}, {}});
  ASSERT_EQ(instruments.size(), 2u);
  const auto path = dir.Write("image.bin", testing::ImageBytes(kBigImage));
  const auto report = dir.path() + "/report.jsonl";
  ChildProcess cli(CliCommand({"--report", report, "--port", instruments[0]->port_text(), path,
                               addresses[0], addresses[1]}));
  std::optional<std::string> line;
  while ((line = cli.ReadLine()) && *line != "127.0.0.39: Firmware file transfer in progress..") {
  }
  ASSERT_TRUE(line);

  cli.Signal(GetParam());

  EXPECT_EQ(cli.Wait(10s), 130);
  const auto lines = Lines(ReadFile(report));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(ReportField(lines[0], "address"), "\"127.0.0.39\"");
  EXPECT_EQ(ReportField(lines[0], "outcome"), "\"interrupted\"");
  EXPECT_EQ(ReportField(lines[0], "exit_status"), "130");
  EXPECT_EQ(ReportField(lines[0], "message"), "null");
  EXPECT_EQ(ReportField(lines[0], "sha256"), "null");
  EXPECT_EQ(ReportField(lines[0], "announced"), std::to_string(kBigImage));
  EXPECT_LT(std::stoull(ReportField(lines[0], "sent")), kBigImage);
  EXPECT_EQ(ReportField(lines[1], "address"), "\"127.0.0.40\"");
  EXPECT_EQ(ReportField(lines[1], "outcome"), "\"not started\"");
  EXPECT_EQ(ReportField(lines[1], "exit_status"), "130");
  EXPECT_EQ(ReportField(lines[1], "message"), "\"the run was interrupted\"");
  EXPECT_EQ(ReportField(lines[1], "attempt"), "0");
  EXPECT_EQ(ReportField(lines[1], "announced"), "null");
  EXPECT_EQ(ReportField(lines[1], "sent"), "0");
  const auto rows = Lines(cli.out().substr(cli.out().rfind("\ninstrument ") + 1));
  ASSERT_EQ(rows.size(), 3u) << cli.out();
  const std::string size = std::to_string(kBigImage);
  EXPECT_TRUE(std::regex_match(rows[1], std::regex(R"(127\.0\.0\.39  interrupted  \d+ of )" + size +
                                                   R"(  +\d+\.\d\d s  1         )"
                                                   "the run was interrupted")))
      << rows[1];
  EXPECT_TRUE(std::regex_match(rows[2], std::regex(R"(127\.0\.0\.40  not started  none  +-  +0  +)"
                                                   "the run was interrupted")))
      << rows[2];
  // The instrument sees the connection end before the announced size, with a reset: it learns
  // at once, without reading what was still on its way.
  const auto received = instruments[0]->NextReport();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->verdict, "short (reset by the client)");
  EXPECT_EQ(ConnectionsServed(*instruments[1]), 0u);
}

INSTANTIATE_TEST_SUITE_P(Signals, CliInterrupt, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& case_info) {
                           return std::string(sigabbrev_np(case_info.param));
                         });

// When the first Ctrl-C cannot finish because an output that nobody reads is full (the progress
// lines, or the report on standard output), a second one ends the program at once.
class CliInterruptTwice : public ::testing::TestWithParam<bool> {};

TEST_P(CliInterruptTwice, SecondEndsAtOnce) {
  const bool report_to_stdout = GetParam();
  TempDir dir;
  const auto path = dir.Write("image.bin", testing::ImageBytes(100));
  const auto report = dir.path() + "/report.jsonl";
  // Thousands of loopback addresses with nothing on the port: each fails at once, and their
  // lines fill the pipe long before the end.
  std::string fleet;
  for (int x = 0; x < 20; ++x) {
    for (int y = 1; y <= 250; ++y) {
      fleet += "127.1." + std::to_string(x) + "." + std::to_string(y) + "\n";
    }
  }
  testing::RefusingPort refusing;
  std::vector<std::string> arguments = {"--addresses", dir.Write("fleet.txt", fleet), "--port",
                                        std::to_string(refusing.port()), path};
  const std::vector<std::string> output = report_to_stdout
                                              ? std::vector<std::string>{"--quiet", "--report", "-"}
                                              : std::vector<std::string>{"--report", report};
  arguments.insert(arguments.begin(), output.begin(), output.end());
  ChildProcess cli(CliCommand(arguments), {.read_outputs = false});
  ASSERT_TRUE(cli.WaitUntilOutputBlocked());

  cli.Signal(SIGINT);
  ASSERT_TRUE(cli.WaitUntilSignalTaken(SIGINT));
  constexpr std::size_t kFleet = 20 * 250;
  if (!report_to_stdout) {
    // What was running is marked interrupted in the report, and every instrument has its line,
    // before the summary that the pipe holds up. No event tells of a line added to a file: looked
    // at every 10 ms.
    const auto every_line = [&] { return Lines(ReadFile(report)).size() == kFleet; };
    for (const auto given_up = std::chrono::steady_clock::now() + 20s;
         !every_line() && std::chrono::steady_clock::now() < given_up;) {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_TRUE(cli.Running());  // the first is held up by the full pipe
  cli.Signal(SIGINT);

  // It ends without anyone reading its output.
  EXPECT_TRUE(cli.WaitForExitUnread());
  EXPECT_EQ(cli.Wait(), 130);
  if (!report_to_stdout) {
    EXPECT_EQ(cli.out().find("\ninstrument "), std::string::npos);  // no summary came out
    // One line for each instrument: its attempt, the one cut short, or none started.
    const auto written = Lines(ReadFile(report));
    ASSERT_EQ(written.size(), kFleet);
    // Thousands of lines: plain searches, where a regular expression a field would take long.
    std::set<std::string> addresses;
    std::size_t interrupted = 0, not_started = 0;
    for (const auto& line : written) {
      const auto address = line.find(",\"address\":\"") + 12;
      addresses.insert(line.substr(address, line.find('"', address) - address));
      interrupted += line.find(",\"outcome\":\"interrupted\",") != std::string::npos;
      not_started += line.find(
                         ",\"outcome\":\"not started\",\"message\":\"the run was "
                         "interrupted\",") != std::string::npos;
    }
    EXPECT_EQ(addresses.size(), kFleet);
    EXPECT_EQ(interrupted, 1u);
    EXPECT_GT(not_started, 0u);
    EXPECT_EQ(ReportField(written[kFleet - not_started - 1], "outcome"), "\"interrupted\"");
    EXPECT_EQ(ReportField(written.back(), "outcome"), "\"not started\"");
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, CliInterruptTwice, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& case_info) {
                           return case_info.param ? "ReportOnStandardOutput" : "ProgressLines";
                         });

// Waiting to try again is cut short too, and no new attempt starts.
TEST(CliInterruptWhileWaiting, NoFurtherAttempt) {
  TempDir dir;
  const auto path = dir.Write("image.bin", testing::ImageBytes(100));
  const auto report = dir.path() + "/report.jsonl";
  testing::RefusingPort refusing;
  ChildProcess cli(CliCommand({"--retries", "5", "--retry-delay", "600", "--report", report,
                               "--port", std::to_string(refusing.port()), path, "127.0.0.1"}));
  std::optional<std::string> line;
  while ((line = cli.ReadLine()) && !line->starts_with("Trying again in 600 s")) {
  }
  ASSERT_TRUE(line);

  cli.Signal(SIGINT);

  EXPECT_EQ(cli.Wait(10s), 130);
  EXPECT_EQ(Lines(ReadFile(report)).size(), 1u);
  const auto rows = Lines(cli.out().substr(cli.out().rfind("\ninstrument ") + 1));
  ASSERT_EQ(rows.size(), 2u) << cli.out();
  EXPECT_TRUE(std::regex_match(rows[1], std::regex(R"(127\.0\.0\.1 +network failure +none .*)")))
      << rows[1];
}

// At the process limit there may be no thread for some workers or for the image's hash: the
// upgrades go on with the threads there are, and every image is sent whole and hashed.
TEST(CliThreads, ProcessLimitLosesNoUpgrade) {
  TempDir dir;
  namespace fs = std::filesystem;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
  const std::string image = testing::ImageBytes(100000);
  const auto path = dir.Write("image.bin", image);
  fs::permissions(path, fs::perms::owner_read | fs::perms::others_read);
  const std::vector<std::string> addresses = {"127.0.0.48", "127.0.0.49", "127.0.0.50"};
  auto instruments = InstrumentsOnOnePort(addresses, {{}, {}, {}});
  ASSERT_EQ(instruments.size(), 3u);

  // The limit counts every thread of the user; root would not be held by it.
  const auto cli =
      RunToEnd({"/usr/bin/prlimit", "--nproc=3", TOLVANE_CLI_PATH, "--jobs", "3", "--port",
                instruments[0]->port_text(), path, addresses[0], addresses[1], addresses[2]},
               {.as_nobody = ::geteuid() == 0});

  EXPECT_EQ(cli.status, 0) << cli.err;
  const auto rows = Lines(cli.out.substr(cli.out.rfind("\ninstrument ") + 1));
  ASSERT_EQ(rows.size(), 4u) << cli.out;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_TRUE(rows[i].ends_with(" 1         " + Sha256Hex(image))) << rows[i];
  }
  for (auto& instrument : instruments) EXPECT_EQ(ConnectionsServed(*instrument), 1u);
}

}  // namespace
}  // namespace tolvane
