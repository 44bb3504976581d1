// tolvane-cli's pace and the truth of what it reports, against tolvane-instrument on loopback: a
// slow instrument never holds a fast one, the SHA-256 named is the image's at full loopback speed,
// bytes changed through a shared mapping never end "sent", and the counts are what the
// instrument's TCP acknowledged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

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

constexpr std::size_t kBigImage = 32u << 20;

std::string Quoted(const std::string& text) {
  return "\"" + text + "\"";
}

std::ptrdiff_t Signed(std::size_t count) {
  return static_cast<std::ptrdiff_t>(count);
}

// A report's time stamp ("2026-05-04T10:11:12.345Z", quoted) as milliseconds of its day.
long long MillisecondsOfDay(const std::string& stamp) {
  const std::string time = stamp.substr(12, 12);  // 10:11:12.345
  return ((std::stoll(time.substr(0, 2)) * 60 + std::stoll(time.substr(3, 2))) * 60 +
          std::stoll(time.substr(6, 2))) *
             1000 +
         std::stoll(time.substr(9, 3));
}

// The last report line of `address`.
std::string LastLineOf(const std::vector<std::string>& lines, const std::string& address) {
  std::string last;
  for (const auto& line : lines) {
    if (ReportField(line, "address") == Quoted(address)) last = line;
  }
  return last;
}

// The fast instrument comes up only once the slow one's transfer runs, so that the slow one is
// certainly first at the image: the fast one's transfer must still end at its own pace, its slot
// free and its line written long before the slow one's.
TEST(CliPace, SlowInstrumentNeverHoldsAFastOne) {
  TempDir dir;
  const std::string image = testing::ImageBytes(kBigImage);
  const auto path = dir.Write("image.bin", image);
  const auto report = dir.path() + "/report.jsonl";
  // 32 MiB at 8 MB/s: over four seconds.
  Instrument slow({"--rate", "8000000"}, "127.0.0.91");
  ASSERT_TRUE(slow.listening());
  ChildProcess cli(
      CliCommand({"-j", "2", "--retries", "100", "--retry-delay", "0.1", "--report", report,
                  "--port", slow.port_text(), path, "127.0.0.91", "127.0.0.92"}));
  std::optional<std::string> line;
  while ((line = cli.ReadLine()) && *line != "127.0.0.91: Firmware file transfer in progress..") {
  }
  ASSERT_TRUE(line);
  Instrument fast({}, "127.0.0.92", slow.port());
  ASSERT_TRUE(fast.listening());

  EXPECT_EQ(cli.Wait(), 0) << cli.err();
  const auto lines = Lines(ReadFile(report));
  const std::string slow_line = LastLineOf(lines, "127.0.0.91");
  const std::string fast_line = LastLineOf(lines, "127.0.0.92");
  ASSERT_EQ(ReportField(slow_line, "outcome"), Quoted("sent")) << slow_line;
  ASSERT_EQ(ReportField(fast_line, "outcome"), Quoted("sent")) << fast_line;
  EXPECT_EQ(ReportField(fast_line, "sha256"), Quoted(Sha256Hex(image)));
  // Two seconds to spare: a loaded machine still sends 32 MiB over loopback in far less.
  EXPECT_LT(MillisecondsOfDay(ReportField(fast_line, "end")) + 2000,
            MillisecondsOfDay(ReportField(slow_line, "end")))
      << fast_line << "\n"
      << slow_line;
}

// At full loopback speed, one instrument or three at once: the SHA-256 in the last words and the
// report is the image's own, as the instruments received it.
TEST(CliHash, NamedHashIsTheImagesAtFullSpeed) {
  TempDir dir;
  const std::vector<std::string> addresses = {"127.0.0.93", "127.0.0.94", "127.0.0.95"};
  for (const std::size_t size : {(5u << 20) + 123, 9u << 20}) {
    for (const std::size_t jobs : {1u, 3u}) {
      SCOPED_TRACE(std::to_string(size) + " bytes to " + std::to_string(jobs));
      const std::string image = testing::ImageBytes(size);
      const std::string sha256 = Sha256Hex(image);
      const auto path = dir.Write("image.bin", image);
      const auto report = dir.path() + "/report" + std::to_string(size + jobs) + ".jsonl";
      auto instruments = InstrumentsOnOnePort(
          std::vector<std::string>(addresses.begin(), addresses.begin() + Signed(jobs)),
          std::vector<std::vector<std::string>>(jobs));
      ASSERT_EQ(instruments.size(), jobs);
      std::vector<std::string> command = {"-j",     std::to_string(jobs),        "--report", report,
                                          "--port", instruments[0]->port_text(), path};
      command.insert(command.end(), addresses.begin(), addresses.begin() + Signed(jobs));

      const auto cli = RunToEnd(CliCommand(command));

      EXPECT_EQ(cli.status, 0) << cli.err;
      const auto lines = Lines(ReadFile(report));
      ASSERT_EQ(lines.size(), jobs);
      for (const auto& line : lines) EXPECT_EQ(ReportField(line, "sha256"), Quoted(sha256));
      std::size_t named = 0;
      for (std::size_t at = 0;
           (at = cli.out.find(", image SHA-256 " + sha256 + "; ", at)) != std::string::npos; ++at) {
        ++named;
      }
      EXPECT_EQ(named, jobs) << cli.out;
      for (auto& instrument : instruments) {
        const auto received = instrument->NextReport();
        ASSERT_TRUE(received);
        EXPECT_EQ(received->sha256, sha256);
      }
    }
  }
}

// A program that writes into the image through a shared mapping while it is sent: after the
// first write to a page, later ones change no time stamp, so only the bytes themselves can tell.
// Approved or not, such a transfer never ends "sent": a file error that says why, and a reset.
TEST(CliHash, WriterThroughASharedMappingNeverGetsSent) {
  TempDir dir;
  for (const bool approved : {false, true}) {
    SCOPED_TRACE(approved ? "approved" : "not approved");
    std::string image = testing::ImageBytes(kBigImage);
    const auto path = dir.Write("image.bin", image);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* const mapped = ::mmap(nullptr, kBigImage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(mapped, MAP_FAILED);
    char* const bytes = static_cast<char*>(mapped);
    // Every page written once before: the file's times are set now, and later writes to the pages,
    // dirty still, keep them.
    const long page = ::sysconf(_SC_PAGESIZE);
    for (std::size_t at = 0; at < kBigImage; at += static_cast<std::size_t>(page)) {
      bytes[at] = static_cast<char>(bytes[at] + 1);
      image[at] = bytes[at];
    }
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    Instrument instrument({"--rate", "16000000"}, "127.0.0.96");
    ASSERT_TRUE(instrument.listening());
    const auto report = dir.path() + (approved ? "/approved.jsonl" : "/plain.jsonl");
    std::vector<std::string> command = {"--report", report, "--port", instrument.port_text()};
    if (approved) command.insert(command.end(), {"--expect-sha256", Sha256Hex(image)});
    command.insert(command.end(), {path, "127.0.0.96"});
    ChildProcess cli(CliCommand(command));
    std::optional<std::string> line;
    while ((line = cli.ReadLine()) && *line != "Firmware file transfer in progress..") {
    }
    ASSERT_TRUE(line);
    // The second half keeps changing, a page at a time, until the transfer has ended.
    std::atomic<bool> done{false};
    std::thread writer([&] {
      for (unsigned round = 1; !done; ++round) {
        for (std::size_t at = kBigImage / 2; at < kBigImage; at += static_cast<std::size_t>(page)) {
          bytes[at + round % 64] = static_cast<char>(round);
        }
      }
    });
    const int status = cli.Wait();
    done = true;
    writer.join();
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    ::munmap(mapped, kBigImage);

    EXPECT_EQ(status, 2) << cli.err();
    const auto lines = Lines(ReadFile(report));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(ReportField(lines[0], "outcome"), Quoted("file error"));
    EXPECT_EQ(ReportField(lines[0], "sha256"), "null");
    // Where the writes left the times as they were, only the bytes sent could tell.
    if (after.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
        after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
        after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
        after.st_ctim.tv_nsec == before.st_ctim.tv_nsec) {
      const std::string why = approved ? "the bytes sent are not the approved image"
                                       : "the firmware file changed while it was sent";
      EXPECT_EQ(ReportField(lines[0], "message"), Quoted("File exception error! (" + why + ")"));
      EXPECT_NE(cli.err().find(path + ": File exception error! (" + why + ")"), std::string::npos)
          << cli.err();
    }
    const auto received = instrument.NextReport();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->verdict, "short (reset by the client)");
  }
}

// The most an instrument's TCP takes in without its program reading: the initial receive buffer
// (the second of tcp_rmem's figures), twice over for what the stack adds.
std::uint64_t UnreadBytesTheStackMayAcknowledge() {
  std::ifstream figures("/proc/sys/net/ipv4/tcp_rmem");
  std::uint64_t least = 0, initial = 0;
  figures >> least >> initial;
  return 2 * initial;
}

// "Sent N of M" and the report's `sent` count what the instrument's TCP acknowledged: at least
// what the instrument received, never what merely sat in our own send buffer.
TEST(CliCounts, SentCountsWhatTheInstrumentAcknowledged) {
  TempDir dir;
  const auto path = dir.Write("image.bin", testing::ImageBytes(kBigImage));
  const struct {
    std::vector<std::string> fault;
    std::vector<std::string> cli;
  } cases[] = {
      {{"--reset-after", "65536"}, {}},
      {{"--stall-after", "0"}, {"--stall-timeout", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault[0]);
    Instrument instrument(c.fault, "127.0.0.97");
    ASSERT_TRUE(instrument.listening());
    const auto report = dir.path() + "/report" + c.fault[0] + ".jsonl";
    std::vector<std::string> command = c.cli;
    command.insert(command.end(),
                   {"--report", report, "--port", instrument.port_text(), path, "127.0.0.97"});

    const auto cli = RunToEnd(CliCommand(command));

    EXPECT_EQ(cli.status, 1) << cli.err;
    const auto lines = Lines(ReadFile(report));
    ASSERT_EQ(lines.size(), 1u);
    const std::uint64_t sent = std::stoull(ReportField(lines[0], "sent"));
    EXPECT_NE(cli.out.find("Sent " + std::to_string(sent) +
                           " of 33554432 bytes before the upgrade "
                           "ended."),
              std::string::npos)
        << cli.out;
    const auto received = instrument.NextReport();
    ASSERT_TRUE(received);
    EXPECT_GE(sent, std::stoull(received->received));
    EXPECT_LE(sent, std::stoull(received->received) + UnreadBytesTheStackMayAcknowledge());
  }
}

}  // namespace
}  // namespace tolvane
