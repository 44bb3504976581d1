// tolvane-cli against tolvane-instrument, both as real processes talking TCP on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "tests/support/loopback_peer.h"
#include "tests/support/operator_texts.h"
#include "tests/support/platform_files.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_files.h"
#include "tests/support/tool_processes.h"

namespace tolvane {
namespace {

namespace text = testing::text;

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::CliCommand;
using testing::ConnectionReport;
using testing::InFolder;
using testing::Instrument;
using testing::InstrumentsOnOnePort;
using testing::ReadFile;
using testing::RunToEnd;
using testing::Sha256Hex;
using testing::TempDir;

// Larger than everything the loopback socket buffers of both ends hold, so that a fault the
// instrument injects reaches the client while it is still sending.
constexpr std::size_t kBigImage = 32u << 20;

// A log text as the command line prints it: without its CR LF pairs.
std::string Line(std::string_view log_text) {
  std::string line(log_text);
  std::erase(line, '\r');
  std::erase(line, '\n');
  return line;
}

std::string Repeat(std::string_view text, int times) {
  std::string repeated;
  while (times-- > 0) repeated += text;
  return repeated;
}

TEST(ToolsEndToEnd, ImagesOfEverySizeArriveIntact) {
  TempDir dir;
  const std::string saved = dir.path() + "/saved";
  std::filesystem::create_directory(saved);
  Instrument instrument({"--save", saved}, "127.0.0.2");
  ASSERT_TRUE(instrument.listening());

  const std::vector<std::string> images = {
      "",
      testing::ImageBytes(1),
      testing::ImageBytes(4095),
      testing::ImageBytes(4096),
      testing::ImageBytes(4097),
      testing::ImageBytes((1u << 20) + 3),
  };
  for (std::size_t i = 0; i < images.size(); ++i) {
    const std::string& image = images[i];
    SCOPED_TRACE(image.size());
    const std::string size = std::to_string(image.size());
    const auto path = dir.Write("image.bin", image);

    const auto cli = RunToEnd(CliCommand({"--port", instrument.port_text(), path, "127.0.0.2"}));

    EXPECT_EQ(cli.status, 0);
    EXPECT_EQ(cli.err, "");
    EXPECT_TRUE(cli.out.starts_with(Line(text::kSocketCreated) + "\n" + Line(text::kConnecting) +
                                    "\n" + Line(text::kConnected) + "\n" + Line(text::kReady) +
                                    "\n" + Line(text::kTransferring) + "\n" +
                                    Line(text::kTransferComplete) + "\n"))
        << cli.out;
    // The last words count the bytes sent, name the image by its hash and claim nothing more.
    const std::string last = cli.out.substr(cli.out.rfind('\n', cli.out.size() - 2) + 1);
    EXPECT_TRUE(last.starts_with("Sent " + size + " of " + size + " bytes in ")) << last;
    EXPECT_TRUE(last.ends_with(" s, image SHA-256 " + Sha256Hex(image) +
                               "; the instrument does not acknowledge an image.\n"))
        << last;

    const auto report = instrument.NextReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->number, i + 1);
    EXPECT_EQ(report->announced, size);
    EXPECT_EQ(report->received, size);
    EXPECT_EQ(report->sha256, Sha256Hex(image));
    const std::string saved_as = InFolder(saved, "upgrade-" + std::to_string(i + 1) + ".bin");
    EXPECT_EQ(report->verdict, "complete saved " + saved_as);
    EXPECT_EQ(ReadFile(saved_as), image);
  }
#ifndef _WIN32
  EXPECT_EQ(instrument.Stop(), 0);
#endif
}

// tolvane-cli sends the size text in a send of its own, but the instrument may read it together
// with the first bytes of an image that starts with digits. It then says that it cannot tell,
// never that a whole image was short; and a complete image is the one sent.
TEST(ToolsEndToEnd, ImageLedByDigitsIsCompleteOrAmbiguous) {
  TempDir dir;
  const std::string saved = dir.path() + "/saved";
  std::filesystem::create_directory(saved);
  Instrument instrument({"--save", saved}, "127.0.0.17");
  ASSERT_TRUE(instrument.listening());
  const std::string image = "2024" + testing::ImageBytes(100000);
  const auto path = dir.Write("image.bin", image);

  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(RunToEnd(CliCommand({"--port", instrument.port_text(), path, "127.0.0.17"})).status,
              0);
    const auto report = instrument.NextReport();
    ASSERT_TRUE(report);
    if (report->verdict == "ambiguous") {
      EXPECT_EQ(report->announced, "100004 or 1000042024");
      EXPECT_EQ(report->received, "100004 or 100000");
      EXPECT_EQ(report->sha256, "-");
      continue;
    }
    EXPECT_EQ(report->announced, "100004");
    EXPECT_EQ(report->received, "100004");
    EXPECT_EQ(report->sha256, Sha256Hex(image));
    const std::string saved_word = "complete saved ";
    ASSERT_TRUE(report->verdict.starts_with(saved_word)) << report->verdict;
    EXPECT_EQ(ReadFile(report->verdict.substr(saved_word.size())), image);
  }
}

struct FaultCase {
  const char* name;
  std::vector<std::string> instrument_options;
  std::vector<std::string> cli_options;
  std::size_t image_size;
  int status;
  std::string message;  // on standard error; empty for none
  std::string log;      // a line expected on standard output
  std::string verdict;  // the instrument's, from its start
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

class FaultOptions : public ::testing::TestWithParam<FaultCase> {};

// The lines about a reply other than READY: the window's, then what came instead.
std::string NotReady(const std::string& what_came) {
  return "127.0.0.3: " + Line(text::kNotReady) + "\n127.0.0.3: the instrument " + what_came;
}

TEST_P(FaultOptions, ClientReportsTheFaultAsTheWindowWould) {
  const FaultCase& fault = GetParam();
  TempDir dir;
  Instrument instrument(fault.instrument_options, "127.0.0.3");
  ASSERT_TRUE(instrument.listening());
  const auto path = dir.Write("image.bin", testing::ImageBytes(fault.image_size));
  std::vector<std::string> arguments = fault.cli_options;
  arguments.insert(arguments.end(), {"--port", instrument.port_text(), path, "127.0.0.3"});

  const auto cli = RunToEnd(CliCommand(arguments));

  EXPECT_EQ(cli.status, fault.status);
  EXPECT_EQ(cli.err, fault.message.empty() ? "" : fault.message + "\n");
  EXPECT_NE(cli.out.find(fault.log + "\n"), std::string::npos) << cli.out;
  const auto report = instrument.NextReport();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->verdict.starts_with(fault.verdict)) << report->verdict;
#ifndef _WIN32
  EXPECT_EQ(instrument.Stop(), 0);
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultOptions,
    ::testing::Values(
        FaultCase{"ReplyWithLineEnd",
                  {"--reply", "READY\\r\\n"},
                  {},
                  100,
                  1,
                  NotReady("answered \"READY\\r\\n\" instead of \"READY\""),
                  Line(text::kConnected),
                  "no size"},
        FaultCase{"ReplyWithTrailingZeros",
                  {"--reply", "READY\\0\\0"},
                  {},
                  100,
                  0,
                  "",
                  Line(text::kTransferComplete),
                  "complete"},
        FaultCase{"ReplyBusy",
                  {"--reply", "BUSY"},
                  {},
                  100,
                  1,
                  NotReady("answered \"BUSY\" instead of \"READY\""),
                  Line(text::kConnected),
                  "no size"},
        FaultCase{
            "Silent",
            {"--silent"},
            {"--reply-timeout", "0.3"},
            100,
            1,
            "127.0.0.3: Connection dropped because of a network failure or instrument failed to "
            "respond",
            Line(text::kConnected),
            "no size"},
        FaultCase{"Close",
                  {"--close"},
                  {},
                  100,
                  1,
                  NotReady("closed the connection without answering"),
                  Line(text::kConnected),
                  "no size (closed without an answer)"},
        FaultCase{"ResetAfter",
                  {"--reset-after", "65536"},
                  {},
                  kBigImage,
                  1,
                  "127.0.0.3: " + std::string(text::kResetByInstrument),
                  Line(text::kTransferring),
                  "short (reset by the service)"},
        // The instrument's end of the stream, then its reset with most of the image unread:
        // never a finished upgrade.
        FaultCase{"CloseAfter",
                  {"--close-after", "65536"},
                  {},
                  1u << 20,
                  1,
                  "127.0.0.3: " + std::string(text::kResetByInstrument),
                  Line(text::kTransferring),
                  "short (closed by the service, the rest unread)"},
        FaultCase{"Rate",
                  {"--rate", "2000000"},
                  {},
                  1u << 20,
                  0,
                  "",
                  Line(text::kTransferComplete),
                  "complete"}),
    [](const ::testing::TestParamInfo<FaultCase>& case_info) { return case_info.param.name; });

TEST(ToolsEndToEnd, RateLimitSlowsTheTransferDown) {
  TempDir dir;
  Instrument instrument({"--rate", "400000"}, "127.0.0.3");
  ASSERT_TRUE(instrument.listening());
  const auto path = dir.Write("image.bin", testing::ImageBytes(200000));

  const auto started = std::chrono::steady_clock::now();
  const auto cli = RunToEnd(CliCommand({"--port", instrument.port_text(), path, "127.0.0.3"}));
  const auto report = instrument.NextReport();
  const auto elapsed = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(cli.status, 0);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->verdict, "complete");
  // 200000 bytes at 400000 a second: the last of them cannot be read before 0.4 s.
  EXPECT_GE(elapsed, 400ms);
}

TEST(ToolsEndToEnd, ConnectFailuresUseTheWindowMessages) {
  TempDir dir;
  const auto path = dir.Write("image.bin", "fw");
  {
    testing::RefusingPort refusing;
    const auto cli =
        RunToEnd(CliCommand({"--port", std::to_string(refusing.port()), path, "127.0.0.1"}));
    EXPECT_EQ(cli.status, 1);
    EXPECT_EQ(cli.err, "127.0.0.1: " + std::string(text::kConnectionRefused) + "\n");
    EXPECT_TRUE(cli.out.ends_with("No image bytes sent.\n"));
  }
  {
    testing::UnansweredPort unanswered;
    const auto cli = RunToEnd(CliCommand({"--connect-timeout", "0.3", "--port",
                                          std::to_string(unanswered.port()), path, "127.0.0.1"}));
    EXPECT_EQ(cli.status, 1);
    EXPECT_EQ(cli.err,
              "127.0.0.1: Time out - remote system is down or upgrade task is not running !\n");
  }
}

// A folder, a FIFO or a device passes the six checks (it exists and may be read); it is refused
// before any instrument is put into upgrade mode, --dry-run included.
TEST(ToolsEndToEnd, ImageThatIsNoRegularFileIsRefusedBeforeConnecting) {
  TempDir dir;
  Instrument instrument({}, "127.0.0.5");
  ASSERT_TRUE(instrument.listening());
  const auto paths = testing::IrregularPaths(dir);  // the folder first
  ASSERT_GE(paths.size(), 2u);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string expected = paths[i] + (i == 0 ? " is a folder" : " is no regular file");
    for (const bool dry_run : {false, true}) {
      SCOPED_TRACE(paths[i] + (dry_run ? " --dry-run" : ""));
      std::vector<std::string> arguments = {"--port", instrument.port_text(), paths[i],
                                            "127.0.0.5"};
      if (dry_run) arguments.insert(arguments.begin(), "--dry-run");
      const auto cli = RunToEnd(CliCommand(arguments));
      EXPECT_EQ(cli.status, 2);
      EXPECT_EQ(cli.err, "tolvane-cli: cannot use the firmware file: " + expected + "\n");
      EXPECT_EQ(cli.out, "");
    }
  }
  // None of the runs above reached the instrument: the first connection it sees is this one.
  const auto image = dir.Write("image.bin", "fw");
  EXPECT_EQ(RunToEnd(CliCommand({"--port", instrument.port_text(), image, "127.0.0.5"})).status, 0);
  const auto report = instrument.NextReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->number, 1u);
}

// --quiet hides progress, never an outcome: whatever did not succeed is said on standard error in
// the words the window uses.
TEST(ToolsEndToEnd, QuietStillTellsEveryFailure) {
  TempDir dir;
  const auto image = dir.Write("image.bin", "fw");
  Instrument not_ready({"--reply", "READY\\r\\n"}, "127.0.0.14");
  Instrument ready({}, "127.0.0.15");
  ASSERT_TRUE(not_ready.listening() && ready.listening());
  testing::RefusingPort refusing;
  const struct {
    std::string address, port, path;
    int status;
    std::string err;
  } cases[] = {
      {"127.0.0.14", not_ready.port_text(), image, 1,
       "127.0.0.14: Instrument not READY\n"
       "127.0.0.14: the instrument answered \"READY\\r\\n\" instead of \"READY\"\n"},
      {"127.0.0.1", std::to_string(refusing.port()), image, 1,
       "127.0.0.1: " + std::string(text::kConnectionRefused) + "\n"},
      {"127.0.0.15", ready.port_text(), dir.path(), 2,
       "tolvane-cli: cannot use the firmware file: " + dir.path() + " is a folder\n"},
      {"127.0.0.15", ready.port_text(), image, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const auto cli = RunToEnd(CliCommand({"--quiet", "--port", c.port, c.path, c.address}));
    EXPECT_EQ(cli.status, c.status);
    EXPECT_EQ(cli.err, c.err);
    EXPECT_EQ(cli.out, "");
  }
}

// The instrument speaks after READY and reads late: a close with its byte unread would reset the
// connection and throw away the end of the image still queued. The whole image arrives, and only
// then does the client say it is sent.
TEST(ToolsEndToEnd, WholeImageArrivesWhenTheInstrumentSpeaksAfterReady) {
  TempDir dir;
  const std::string image = testing::ImageBytes(8u << 20);
  const auto path = dir.Write("image.bin", image);
  testing::LoopbackPeer peer({.after_reply = "!", .read_pause = 2ms}, "127.0.0.45");

  const auto cli =
      RunToEnd(CliCommand({"--port", std::to_string(peer.port()), path, "127.0.0.45"}));

  EXPECT_EQ(cli.status, 0) << cli.err;
  const std::string& received = peer.received_after_request();
  EXPECT_EQ(received.size(), 7 + image.size());
  EXPECT_TRUE(received == std::to_string(image.size()) + image);
}

// Once the instrument's side has every byte, an instrument that keeps the connection open holds
// nothing up, with no stall limit either.
TEST(ToolsEndToEnd, FinishedUpgradeEndsThoughTheInstrumentNeverCloses) {
  TempDir dir;
  const auto path = dir.Write("image.bin", testing::ImageBytes(1u << 20));
  testing::LoopbackPeer peer({.hold_open = true}, "127.0.0.46");

  const auto cli = RunToEnd(CliCommand(
      {"--stall-timeout", "0", "--port", std::to_string(peer.port()), path, "127.0.0.46"}));

  EXPECT_EQ(cli.status, 0) << cli.err;
  EXPECT_TRUE(peer.held_until_asked());
}

// Instruments that stop reading hold the sends: --stall-timeout ends each upgrade as a network
// failure, where nothing else would, counting from the last byte each instrument acknowledged,
// all of them at once.
TEST(ToolsEndToEnd, StalledUpgradesEndAtTheStallTimeout) {
  TempDir dir;
  const auto path = dir.Write("image.bin", testing::ImageBytes(kBigImage));
  const std::vector<std::string> addresses = {"127.0.0.61", "127.0.0.62", "127.0.0.63"};
  const std::vector<std::string> stalling = {"--stall-after", "100000", "--idle-timeout", "0"};
  auto instruments = InstrumentsOnOnePort(addresses, {stalling, stalling, stalling});
  ASSERT_EQ(instruments.size(), 3u);

  const auto started = std::chrono::steady_clock::now();
  const auto cli = RunToEnd(
      CliCommand({"--jobs", "3", "--stall-timeout", "2", "--port", instruments[0]->port_text(),
                  path, addresses[0], addresses[1], addresses[2]}));
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(cli.status, 1);
  const std::string stalled =
      "Connection dropped because of a network failure or instrument went down without notice";
  for (const auto& address : addresses) {
    EXPECT_NE(cli.err.find(address + ": " + stalled + "\n"), std::string::npos) << cli.err;
  }
  // Not before the limit; and not one limit after another (a generous guard, not a timing).
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 6s);
  for (auto& instrument : instruments) {
    const auto report = instrument->NextReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->received, "100000");
    EXPECT_TRUE(report->verdict.starts_with("short")) << report->verdict;
  }
}

// An instrument that reads slowly but steadily acknowledges all the time: however long the image
// takes, a stall limit far shorter than that never cuts it.
TEST(ToolsEndToEnd, SlowSteadyInstrumentIsNeverCut) {
  TempDir dir;
  const std::string image = testing::ImageBytes(4u << 20);
  const auto path = dir.Write("image.bin", image);
  Instrument instrument({"--rate", "262144"}, "127.0.0.64");
  ASSERT_TRUE(instrument.listening());

  const auto cli = RunToEnd(
      CliCommand({"--stall-timeout", "2", "--port", instrument.port_text(), path, "127.0.0.64"}));

  EXPECT_EQ(cli.status, 0) << cli.err;
  const auto report = instrument.NextReport(60s);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->sha256, Sha256Hex(image));
  EXPECT_EQ(report->verdict, "complete");
}

TEST(ToolsEndToEnd, InputChecksRefuseInTheWindowsOrder) {
  TempDir dir;
  const auto image = dir.Write("image.bin", "fw");
  const auto missing = dir.path() + "/missing.bin";
  Instrument instrument({}, "127.0.0.6");
  ASSERT_TRUE(instrument.listening());
  const std::string port = instrument.port_text();

  struct Check {
    std::vector<std::string> inputs;
    std::string err;
  };
  // One pass through the command line; the checks' own table is in the engine's tests. The
  // window's words come after what they are about: the file, or the address.
  const Check checks[] = {
      {{"", ""}, "\"\": Firmware PATH  and IP Address not entered!\n"},
      {{"", "127.0.0.6"}, "127.0.0.6: Firmware PATH not entered!\n"},
      {{image, ""}, "\"\": Ip address not entered!\n"},
      // The file is checked before the address.
      {{missing, "127.0.0"}, missing + ": Firmware File doesn't exist!\n"},
      {{image, "127.0.0.256"}, "127.0.0.256: IP Address is not Proper!\n"},
      // More than a field holds.
      {{image, "127.0.0.000000000006"}, "127.0.0.000000000006: IP Address is not Proper!\n"},
      // With several addresses every refusal is named, and nothing goes to the good ones either;
      // the one file is named once.
      {{image, "127.0.0.6", "1.2.3"}, "1.2.3: IP Address is not Proper!\n"},
      {{missing, "127.0.0.6", "127.0.0.7"}, missing + ": Firmware File doesn't exist!\n"},
  };

  for (const auto& check : checks) {
    SCOPED_TRACE(::testing::PrintToString(check.inputs));
    std::vector<std::string> arguments{"--port", port};
    arguments.insert(arguments.end(), check.inputs.begin(), check.inputs.end());
    const auto cli = RunToEnd(CliCommand(arguments));
    EXPECT_EQ(cli.status, 3);
    EXPECT_EQ(cli.err, check.err);
    EXPECT_EQ(cli.out, "");
  }

  const auto dry = RunToEnd(CliCommand({"--dry-run", "--port", port, image, "127.0.0.6"}));
  EXPECT_EQ(dry.status, 0);

  // None of the runs above reached the instrument: the first connection it sees is this one.
  const auto cli = RunToEnd(CliCommand({"--port", port, image, "127.0.0.6"}));
  EXPECT_EQ(cli.status, 0);
  const auto report = instrument.NextReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->number, 1u);
}

// Usage errors and help: tool_usage_test.cpp.
TEST(ToolsEndToEnd, BothToolsTellTheirVersion) {
  const auto version = RunToEnd(CliCommand({"--version"}));
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tolvane-cli 1.0.0.1\n");
  for (const char* flag : {"-V", "--version"}) {
    const auto instrument_version = RunToEnd({TOLVANE_INSTRUMENT_PATH, flag});
    EXPECT_EQ(instrument_version.status, 0);
    EXPECT_EQ(instrument_version.out, "tolvane-instrument 1.0.0.1\n");
  }
}

TEST(ToolsEndToEnd, ThreeInstrumentsAtOnceWithOneFailing) {
  TempDir dir;
  const std::string image = testing::ImageBytes(kBigImage);
  const auto path = dir.Write("image.bin", image);
  const std::vector<std::string> addresses = {"127.0.0.7", "127.0.0.8", "127.0.0.9"};
  auto instruments = InstrumentsOnOnePort(addresses, {{}, {"--reset-after", "65536"}, {}});
  ASSERT_EQ(instruments.size(), 3u);

  const auto cli = RunToEnd(CliCommand({"--jobs", "3", "--port", instruments[0]->port_text(), path,
                                        addresses[0], addresses[1], addresses[2]}));

  EXPECT_EQ(cli.status, 1);
  EXPECT_EQ(cli.err, "127.0.0.8: " + std::string(text::kResetByInstrument) + "\n");
  // Progress lines carry their instrument's address.
  EXPECT_NE(cli.out.find("127.0.0.7: " + Line(text::kTransferComplete) + "\n"), std::string::npos);
  EXPECT_NE(cli.out.find("127.0.0.9: " + Line(text::kTransferComplete) + "\n"), std::string::npos);
  // The summary closes the run: a header and one row per instrument, in the order given.
  const auto summary = cli.out.substr(cli.out.rfind("\ninstrument ") + 1);
  std::istringstream rows(summary);
  std::string header, row;
  std::getline(rows, header);
  EXPECT_TRUE(header.starts_with("instrument")) << summary;
  const std::string size = std::to_string(kBigImage);
  for (std::size_t i = 0; i < 3; ++i) {
    std::getline(rows, row);
    std::istringstream words(row);
    std::string address, outcome, sent;
    words >> address >> outcome;
    EXPECT_EQ(address, addresses[i]);
    EXPECT_EQ(outcome, i == 1 ? "network" : "sent") << row;
    if (i != 1) {
      EXPECT_NE(row.find(size + " of " + size), std::string::npos) << row;
    }
  }

  for (std::size_t i = 0; i < 3; ++i) {
    const auto report = instruments[i]->NextReport();
    ASSERT_TRUE(report);
    if (i == 1) {
      EXPECT_EQ(report->verdict, "short (reset by the service)");
    } else {
      EXPECT_EQ(report->verdict, "complete");
      EXPECT_EQ(report->sha256, Sha256Hex(image));
    }
  }
}

// What a client of our own making does, for what tolvane-cli never sends.
struct BadClient {
  std::string sends;  // everything after the connection opens, "REQUEST" included
  bool wait_for_reply = true;
  bool reset = false;   // end with RST instead of FIN
  bool linger = false;  // leave the connection open until the instrument drops it
};

void RunBadClient(std::uint16_t port, const BadClient& bad) {
  testing::RawClient client("127.0.0.10", port);
  ASSERT_TRUE(client.connected());
  std::string_view rest = bad.sends;
  if (bad.wait_for_reply && rest.starts_with("REQUEST")) {
    client.Send(rest.substr(0, 7));
    client.ReceiveOnce();
    rest.remove_prefix(7);
  }
  // At once, so that digits and image bytes travel together.
  client.Send(rest);
  if (bad.linger) {
    EXPECT_TRUE(client.ReceiveUntilClosed());
  }
  client.Close(bad.reset);
}

TEST(ToolsEndToEnd, InstrumentOutlivesBadClients) {
  TempDir dir;
  const std::string saved = dir.path() + "/saved";
  std::filesystem::create_directory(saved);
  Instrument instrument({"--save", saved, "--idle-timeout", "0.3"}, "127.0.0.10");
  ASSERT_TRUE(instrument.listening());

  struct Case {
    BadClient client;
    std::string announced, received, verdict;
  };
  const Case cases[] = {
      {{"GET / HTTP/1.0\r\n\r\n", false}, "-", "-", "not a request \"GET / H\""},
      {{"", false}, "-", "-", "not a request \"\""},
      {{std::string(1 << 20, '\xff'), false},
       "-",
       "-",
       "not a request \"" + Repeat("\\xff", 7) + "\""},
      {{"REQUEST"}, "-", "-", "no size"},
      {{"REQUEST5abc"}, "5", "3", "short"},
      {{"REQUEST5abcdefgh"}, "5", "8", "long"},
#ifndef _WIN32  // Wine reports a client's reset as an orderly close
      {{"REQUEST1000" + std::string(10, 'x'), true, true},
       "1000",
       "10",
       "short (reset by the client)"},
#endif
      {{"REQUEST100", true, false, true}, "100", "0", "short (client idle, dropped)"},
      // Size and image in one send: the digits cannot be told apart. Whole under the shorter
      // reading, short under every leading digit: neither is claimed.
      {{"REQUEST100123456789"}, "10 or 100123456789", "10 or 0", "ambiguous"},
      {{"REQUEST130123456789abc"}, "13 or 130123456789", "13 or 3", "ambiguous"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client.sends.substr(0, 30));
    RunBadClient(instrument.port(), c.client);
    const auto report = instrument.NextReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->announced, c.announced);
    EXPECT_EQ(report->received, c.received);
    EXPECT_EQ(report->verdict, c.verdict);
    EXPECT_EQ(report->sha256, "-");
  }
  EXPECT_TRUE(std::filesystem::is_empty(saved));  // nothing but a complete image is ever kept

  // Still serving, and a stored image never replaces one already there.
  std::ofstream(InFolder(saved, "upgrade-1.bin")) << "kept";
  const auto path = dir.Write("image.bin", "fw");
  EXPECT_EQ(RunToEnd(CliCommand({"--port", instrument.port_text(), path, "127.0.0.10"})).status, 0);
  const auto report = instrument.NextReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->verdict, "complete saved " + InFolder(saved, "upgrade-2.bin"));
  EXPECT_EQ(ReadFile(InFolder(saved, "upgrade-1.bin")), "kept");
#ifndef _WIN32
  EXPECT_EQ(instrument.Stop(), 0);
#endif
}

// What only POSIX has: Ctrl-C sent from one program to another, terminals, closed pipes, file
// rights.
#ifndef _WIN32

TEST(ToolsEndToEnd, StalledInstrumentHoldsTheClientUntilItStops) {
  TempDir dir;
  const std::string saved = dir.path() + "/saved";
  std::filesystem::create_directory(saved);
  Instrument instrument({"--stall-after", "100000", "--save", saved}, "127.0.0.4");
  ASSERT_TRUE(instrument.listening());
  const auto path = dir.Write("image.bin", testing::ImageBytes(kBigImage));
  ChildProcess cli(CliCommand({"--port", instrument.port_text(), path, "127.0.0.4"}));

  EXPECT_EQ(instrument.NextLine(), "[1] " + instrument.address() + ":" + instrument.port_text() +
                                       " stalling after 100000 image bytes");
  // Held up: the instrument has no room for what it sends.
  EXPECT_TRUE(cli.WaitUntilSendingHeldUp(instrument.address(), instrument.port()));
  // No event tells that it goes on waiting: time for a few of its looks at the stalled connection.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(cli.Running());
  // Meanwhile the image is shared with other readers, never given to a holder that wants it alone.
  const auto beside = testing::AdmittedBeside(path);
  EXPECT_TRUE(beside.shared_reader);
  EXPECT_FALSE(beside.sole_holder);

  // Ctrl-C: the service ends at once and cleanly, and the client learns of it.
  EXPECT_EQ(instrument.Stop(), 0);
  const auto& lines = instrument.process().out();
  EXPECT_NE(lines.find(" announced 33554432 received 100000 sha256 - short (service stopped)\n"),
            std::string::npos)
      << lines;
  EXPECT_TRUE(lines.ends_with("\nstopped listening on 127.0.0.4:" + instrument.port_text() +
                              "; connections served: 1\n"));
  EXPECT_EQ(cli.Wait(), 1);
  EXPECT_EQ(cli.err(), "127.0.0.4: " + std::string(text::kResetByInstrument) + "\n");
  EXPECT_TRUE(std::filesystem::is_empty(saved));  // the incoming file is gone
}

// "tolvane-cli ... | head -1": once the reader has gone every write fails, and still the upgrade
// runs to its end and the exit status tells how it went.
TEST(ToolsEndToEnd, ClosedOutputStopsNeitherTheUpgradeNorItsStatus) {
  TempDir dir;
  const std::string image = testing::ImageBytes(1u << 20);
  const auto path = dir.Write("image.bin", image);
  Instrument instrument({}, "127.0.0.16");
  ASSERT_TRUE(instrument.listening());
  testing::RefusingPort refusing;

  const auto sent = RunToEnd(CliCommand({"--port", instrument.port_text(), path, "127.0.0.16"}),
                             {.outputs_closed = true});
  EXPECT_EQ(sent.status, 0);
  const auto report = instrument.NextReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->verdict, "complete");
  EXPECT_EQ(report->sha256, Sha256Hex(image));

  const auto refused =
      RunToEnd(CliCommand({"--port", std::to_string(refusing.port()), path, "127.0.0.1"}),
               {.outputs_closed = true});
  EXPECT_EQ(refused.status, 1);
  const auto help = RunToEnd(CliCommand({"--help"}), {.outputs_closed = true});
  EXPECT_EQ(help.status, 0);
}

// On a terminal a bar shows the transfer, redrawn no more than ten times a second and never wider
// than the terminal; --quiet (like a pipe, in every other test here) shows none.
TEST(ToolsEndToEnd, ProgressBarOnlyOnATerminal) {
  TempDir dir;
  Instrument instrument({"--rate", "64000000"}, "127.0.0.13");
  ASSERT_TRUE(instrument.listening());
  const auto path = dir.Write("image.bin", testing::ImageBytes(64u << 20));
  const std::vector<std::string> arguments = {"--port", instrument.port_text(), path, "127.0.0.13"};

  const auto started = std::chrono::steady_clock::now();
  const auto shown = RunToEnd(CliCommand(arguments), {.terminal = true});
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(shown.status, 0);
  std::size_t bars = 0;
  std::istringstream lines(shown.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("%  ") == std::string::npos) continue;
    ++bars;
    const auto erased = line.rfind("\x1b[J");
    const std::string bar = line.substr(erased == std::string::npos ? 0 : erased + 3);
    EXPECT_LT(bar.size(), 100u) << bar;  // the terminal's 100 columns, carriage return included
    EXPECT_NE(bar.find(" sent"), std::string::npos) << bar;
  }
  EXPECT_GE(bars, 1u);
  EXPECT_LE(static_cast<double>(bars), elapsed.count() * 10 + 1);
  EXPECT_NE(shown.out.find("Sent 67108864 of 67108864 bytes"), std::string::npos);
  // The instrument serves one upgrade at a time: the next waits until this one is told.
  ASSERT_TRUE(instrument.NextReport());

  const auto quiet =
      RunToEnd(CliCommand({"--quiet", "--port", instrument.port_text(), path, "127.0.0.13"}),
               {.terminal = true});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
}

// A folder with a copy of tolvane-cli and an image that its user may not read. As root, whom
// access() lets read anything, the tool runs as "nobody" instead.
class UnreadableImage {
 public:
  UnreadableImage() {
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all |
                                                  std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_exec);
    cli_ = dir_.path() + "/tolvane-cli";
    std::filesystem::copy_file(TOLVANE_CLI_PATH, cli_);
    image_ = dir_.Write("locked.bin", "fw");
    ::chmod(image_.c_str(), ::geteuid() == 0 ? 0600 : 0);
  }
  const std::string& image() const { return image_; }
  testing::Finished Run(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), cli_);
    return RunToEnd(arguments, {.as_nobody = ::geteuid() == 0});
  }

 private:
  TempDir dir_;
  std::string cli_, image_;
};

// The check the window makes, through the command line; the engine's tests have its table.
TEST(ToolsEndToEnd, UnreadableImageIsRefusedBeforeConnecting) {
  Instrument instrument({}, "127.0.0.6");
  ASSERT_TRUE(instrument.listening());
  const UnreadableImage unreadable;
  const auto locked =
      unreadable.Run({"--port", instrument.port_text(), unreadable.image(), "127.0.0.6"});
  EXPECT_EQ(locked.status, 3);
  EXPECT_EQ(locked.err,
            unreadable.image() + ": Firmware File is not readable! (Permission denied)\n");
  EXPECT_EQ(instrument.Stop(), 0);
  EXPECT_TRUE(instrument.process().out().ends_with(
      "\nstopped listening on 127.0.0.6:" + instrument.port_text() + "; connections served: 0\n"));
}

// A file error names the file and what the system said: another program's lock before anything
// is sent, and a file cut short under the transfer (an advisory lock keeps no writer out).
TEST(ToolsEndToEnd, FileErrorsNameTheFileAndTheReason) {
  TempDir dir;
  const auto path = dir.Write("image.bin", testing::ImageBytes(kBigImage));
  Instrument instrument({"--rate", "1000000"}, "127.0.0.52");
  ASSERT_TRUE(instrument.listening());
  {
    const testing::OtherHolder holder(path);
    const auto held = RunToEnd(CliCommand({"--port", instrument.port_text(), path, "127.0.0.52"}));
    EXPECT_EQ(held.status, 2);
    EXPECT_EQ(held.err, "tolvane-cli: cannot use the firmware file: " + path +
                            " is in use by another program\n");
  }
  ChildProcess cli(CliCommand({"--port", instrument.port_text(), path, "127.0.0.52"}));
  for (std::optional<std::string> line;
       (line = cli.ReadLine()) != "Firmware file transfer in progress..";) {
    ASSERT_TRUE(line) << cli.err();
  }
  std::filesystem::resize_file(path, 0);
  EXPECT_EQ(cli.Wait(), 2);
  EXPECT_EQ(cli.err(),
            "127.0.0.52: " + path +
                ": File exception error! (the firmware file changed while it was sent)\n");
}

// scripts/run's last step opens the window only beside an instrument that listens: with
// 127.0.0.1:7000 taken (here by an instrument of the test's, unless another program has it
// already), it says why and stops. Without a display, a window it opened by mistake would say so.
TEST(ToolsEndToEnd, OpenWindowStopsWhenItsInstrumentCannotListen) {
  const Instrument holder({}, "127.0.0.1", 7000);
  const auto run = RunToEnd({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "bash",
                             TOLVANE_SCRIPTS_DIR "/open-window", TOLVANE_BUILD_DIR});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "tolvane-instrument: cannot listen on 127.0.0.1:7000: Address already in use\n"
            "scripts/open-window: tolvane-instrument did not start, so the window was not "
            "opened.\n");
  EXPECT_EQ(run.out, "");
}

#endif  // _WIN32

}  // namespace
}  // namespace tolvane
