// tolvane-cli --expect-sha256: only the approved image goes out, checked before any instrument is
// reached, and only the version of the file that was checked; against tolvane-instrument, or a
// listener of the test's own, on loopback.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "engine/socket_layer.h"
#include "engine/socket_listening.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/temp_files.h"
#include "tests/support/tool_processes.h"

namespace tolvane {
namespace {

using testing::ChildProcess;
using testing::CliCommand;
using testing::Instrument;
using testing::Lines;
using testing::ReadFile;
using testing::ReportField;
using testing::RunToEnd;
using testing::Sha256Hex;
using testing::TempDir;

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

unsigned long ConnectionsServed(Instrument& instrument) {
  EXPECT_EQ(instrument.Stop(), 0);
  const std::string& out = instrument.process().out();
  const auto at = out.rfind("connections served: ");
  return at == std::string::npos ? 999 : std::stoul(out.substr(at + 20));
}

class CliApprovedImage : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(instrument_.listening()); }

  // tolvane-cli sending the image to the instrument, with `options` before the image.
  testing::Finished Run(std::vector<std::string> options) {
    options.insert(options.end(),
                   {"--report", report_, "--port", instrument_.port_text(), image_, "127.0.0.201"});
    return RunToEnd(CliCommand(options));
  }

  TempDir dir_;
  Instrument instrument_{{}, "127.0.0.201"};
  const std::string bytes_ = testing::ImageBytes(70000);
  const std::string image_ = dir_.Write("image.bin", bytes_);
  const std::string sha256_ = Sha256Hex(bytes_);
  const std::string report_ = dir_.path() + "/report.jsonl";
};

// As the hex itself in either case, or as a release's checksum file in sha256sum's format with
// other images beside it, a path before the name and Windows line ends.
TEST_F(CliApprovedImage, MatchingImageGoesOutWithBothHashesReported) {
  const auto sums = dir_.Write("SHA256SUMS", std::string(64, '0') + "  release/image.bin.sig\r\n" +
                                                 Upper(sha256_) + " *release/image.bin\r\n" +
                                                 std::string(64, 'f') + "  old-image.bin\r\n");
  for (const std::string& expected : {Upper(sha256_), "@" + sums}) {
    SCOPED_TRACE(expected);
    const auto cli = Run({"--expect-sha256", expected});
    EXPECT_EQ(cli.status, 0) << cli.err;
    EXPECT_EQ(cli.err, "");
    const auto received = instrument_.NextReport();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->sha256, sha256_);
  }
  const auto lines = Lines(ReadFile(report_));
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(ReportField(line, "outcome"), "\"sent\"");
    EXPECT_EQ(ReportField(line, "sha256"), "\"" + sha256_ + "\"");
    EXPECT_EQ(ReportField(line, "sha256_expected"), "\"" + sha256_ + "\"");
  }
  EXPECT_EQ(ConnectionsServed(instrument_), 2u);
}

// The checksum file is an input: no report is ever written into it.
TEST_F(CliApprovedImage, ReportIntoTheChecksumFileIsBadUsage) {
  const std::string sums_text = sha256_ + "  image.bin\n";
  const auto sums = dir_.Write("SHA256SUMS", sums_text);
  const auto cli = RunToEnd(CliCommand({"--expect-sha256", "@" + sums, "--report", sums, "--port",
                                        instrument_.port_text(), image_, "127.0.0.201"}));
  EXPECT_EQ(cli.status, 64);
  EXPECT_EQ(cli.err, "tolvane-cli: the report " + sums + " would write into an input\n");
  EXPECT_EQ(ReadFile(sums), sums_text);
  EXPECT_EQ(ConnectionsServed(instrument_), 0u);
}

// Another image is refused before any instrument is reached, in a dry run too, and no report
// line is written: nothing was attempted.
TEST_F(CliApprovedImage, AnyOtherImageIsRefusedBeforeAnyConnection) {
  const std::string other(64, 'a');
  const auto sums = dir_.Write("image.bin.sha256", other + "  image.bin\n");
  const std::string refusal = "tolvane-cli: " + image_ + " is not the approved image: SHA-256 " +
                              sha256_ + ", expected " + other + "\n";
  for (const std::string& expected : {Upper(other), "@" + sums}) {
    for (const std::string run : {"--jobs=1", "--dry-run"}) {
      SCOPED_TRACE(expected + " " + run);
      const auto cli = Run({run, "--expect-sha256", expected});
      EXPECT_EQ(cli.status, 5);
      EXPECT_EQ(cli.err, refusal);
      EXPECT_EQ(cli.out, "");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(report_));
  EXPECT_EQ(ConnectionsServed(instrument_), 0u);
}

TEST_F(CliApprovedImage, ChecksumFileThatGivesNoSingleHashIsBadUsage) {
  const auto others =
      dir_.Write("others.sha256", sha256_ + "  image.bin.old\n" + sha256_ + "  old-image.bin\n" +
                                      sha256_ + "\timage.bin\n" + "# " + sha256_ + "  image.bin\n");
  const auto twice = dir_.Write(
      "twice.sha256", sha256_ + "  a/image.bin\n" + std::string(64, 'b') + " *image.bin\n");
  const std::string missing = dir_.path() + "/none.sha256";
  const auto large = dir_.Write("large.sha256", std::string((1 << 20) + 1, '0'));
  const std::pair<std::string, std::string> cases[] = {
      {"@" + others, "tolvane-cli: the checksum file " + others + " names no image.bin\n"},
      {"@" + twice,
       "tolvane-cli: the checksum file " + twice + " gives two hashes for image.bin\n"},
      {"@" + missing,
       "tolvane-cli: cannot read the checksum file " + missing + ": No such file or directory\n"},
      {"@" + large, "tolvane-cli: the checksum file " + large + " is too large\n"},
  };
  for (const auto& [expected, error] : cases) {
    for (const std::string run : {"--jobs=1", "--dry-run"}) {
      SCOPED_TRACE(expected + " " + run);
      const auto cli = Run({run, "--expect-sha256", expected});
      EXPECT_EQ(cli.status, 64);
      EXPECT_EQ(cli.err, error);
    }
  }
  // Neither 64 hex digits nor @FILE.
  for (const std::string& expected :
       {std::string("@"), sha256_.substr(1), sha256_ + "0", "g" + sha256_.substr(1)}) {
    SCOPED_TRACE(expected);
    const auto cli = Run({"--expect-sha256", expected});
    EXPECT_EQ(cli.status, 64);
    EXPECT_NE(cli.err.find("--expect-sha256"), std::string::npos) << cli.err;
    EXPECT_NE(cli.err.find("Try 'tolvane-cli --help' for more."), std::string::npos) << cli.err;
  }
  EXPECT_FALSE(std::filesystem::exists(report_));
  EXPECT_EQ(ConnectionsServed(instrument_), 0u);
}

// A listener of the test's own, so that the image can be replaced after the check and before the
// instrument's READY lets the transfer open it.
class ReadyOnCue {
 public:
  ReadyOnCue() {
    std::error_code error;
    listener_ = Listen({testing::LoopbackAddress("127.0.0.202"), 0}, 1, error);
    if (listener_ != kNoSocket) port_ = LocalEndpoint(listener_).port;
  }
  ~ReadyOnCue() {
    if (client_ != kNoSocket) CloseSocket(client_);
    if (listener_ != kNoSocket) CloseSocket(listener_);
  }
  std::uint16_t port() const { return port_; }

  // The request, once a client has connected and sent it.
  std::string Request() {
    Endpoint peer{};
    std::error_code error;
    if (!WaitReadable(listener_, kPatience)) return "(no client)";
    client_ = Accept(listener_, peer, error);
    return Read(7);
  }
  // Answers READY; everything the client sends after it, until it closes.
  std::string Ready() {
    SendAll(PlatformSocketLayer(), client_, std::string_view("READY"));
    return Read(std::string::npos);
  }

 private:
  static constexpr std::chrono::milliseconds kPatience{20000};

  std::string Read(std::size_t limit) {
    std::string got;
    char buffer[4096];
    while (client_ != kNoSocket && got.size() < limit) {
      const auto received = PlatformSocketLayer().Receive(
          client_, {buffer, std::min(sizeof buffer, limit - got.size())}, kPatience);
      if (!received.ok() || received.value == 0) break;
      got.append(buffer, received.value);
    }
    return got;
  }

  SocketHandle listener_ = kNoSocket, client_ = kNoSocket;
  std::uint16_t port_ = 0;
};

// The image is replaced after the check by a copy of itself: the same bytes, but not the version
// that was checked. The transfer refuses it as a file error before announcing its size.
TEST(CliApprovedVersion, ImageReplacedAfterTheCheckIsAFileError) {
  ASSERT_FALSE(PlatformSocketLayer().Start());
  ReadyOnCue instrument;
  ASSERT_NE(instrument.port(), 0);
  TempDir dir;
  const std::string bytes = testing::ImageBytes(5000);
  const auto image = dir.Write("image.bin", bytes);
  const auto report = dir.path() + "/report.jsonl";

  ChildProcess cli(CliCommand({"--expect-sha256", Sha256Hex(bytes), "--report", report, "--port",
                               std::to_string(instrument.port()), image, "127.0.0.202"}));
  EXPECT_EQ(instrument.Request(), "REQUEST");
  std::filesystem::rename(dir.Write("copy.bin", bytes), image);
  EXPECT_EQ(instrument.Ready().size(), 0u) << "bytes sent after READY";

  EXPECT_EQ(cli.Wait(), 2);
  const std::string message =
      "File exception error! (the firmware file is no longer the version that was checked)";
  EXPECT_EQ(cli.err(), "127.0.0.202: " + image + ": " + message + "\n");
  const auto lines = Lines(ReadFile(report));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(ReportField(lines[0], "outcome"), "\"file error\"");
  EXPECT_EQ(ReportField(lines[0], "message"), "\"" + message + "\"");
  EXPECT_EQ(ReportField(lines[0], "announced"), "null");
  EXPECT_EQ(ReportField(lines[0], "sha256"), "null");
  EXPECT_EQ(ReportField(lines[0], "sha256_expected"), "\"" + Sha256Hex(bytes) + "\"");
}

}  // namespace
}  // namespace tolvane
