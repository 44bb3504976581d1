// tolvane-instrument against clients that hold it up, vanish or cut its output off, and against
// endings that could leave half an image behind: real processes and real sockets on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>
#include <utility>

#include "instrument/service_platform.h"
#include "tests/support/platform_files.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_files.h"
#include "tests/support/tool_processes.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ChildProcess;
using testing::CliCommand;
using testing::InFolder;
using testing::Instrument;
using testing::RawClient;
using testing::ReadFile;
using testing::RunToEnd;
using testing::TempDir;

namespace fs = std::filesystem;

// Larger than what the loopback buffers of both ends hold, so that a stalled transfer stays open.
constexpr std::size_t kBigImage = 32u << 20;

// Sends `bytes` one at a time, `interval` apart, on connections of its own, each opened again
// once the instrument has dropped the last, until destroyed.
class Slowloris {
 public:
  Slowloris(const std::string& address, std::uint16_t port, std::string bytes,
            std::chrono::milliseconds interval)
      : thread_([=, this] {
          while (!done_) {
            RawClient client(address, port);
            for (std::size_t i = 0; !done_ && client.Send(bytes.substr(i % bytes.size(), 1)); ++i) {
              std::this_thread::sleep_for(interval);
            }
          }
        }) {}
  Slowloris(const Slowloris&) = delete;
  Slowloris& operator=(const Slowloris&) = delete;
  ~Slowloris() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

testing::Finished Upgrade(const Instrument& instrument, const std::string& image) {
  return RunToEnd(CliCommand({"--port", instrument.port_text(), image, instrument.address()}));
}

TEST(InstrumentResilience, ClientBeyondTheParallelUpgradesIsTurnedAwayAtOnce) {
  TempDir dir;
  const auto image = dir.Write("image.bin", testing::ImageBytes(1000));
  for (const unsigned parallel : {1u, 2u}) {
    SCOPED_TRACE(parallel);
    Instrument instrument({"--parallel", std::to_string(parallel)}, "127.0.0.20");
    ASSERT_TRUE(instrument.listening());
    std::vector<std::unique_ptr<RawClient>> holders;
    for (unsigned i = 0; i < parallel; ++i) {
      holders.push_back(std::make_unique<RawClient>("127.0.0.20", instrument.port()));
      ASSERT_TRUE(holders.back()->Send("REQUEST"));
      EXPECT_EQ(holders.back()->ReceiveOnce(), "READY");
    }

    // Answered before it has sent anything, and closed.
    RawClient extra("127.0.0.20", instrument.port());
    EXPECT_EQ(extra.ReceiveUntilClosed(), "BUSY");
    auto report = instrument.NextReport(5s);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->number, parallel + 1);
    EXPECT_EQ(report->verdict, "busy (turned away)");

    const auto turned_away = Upgrade(instrument, image);
    EXPECT_EQ(turned_away.status, 1);
    EXPECT_EQ(turned_away.err,
              "127.0.0.20: Instrument not READY\n"
              "127.0.0.20: the instrument answered \"BUSY\" instead of \"READY\"\n");
    report = instrument.NextReport(5s);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->verdict, "busy (turned away)");

    // Once one upgrade ends, its place is free for the next client.
    holders.front()->Close();
    report = instrument.NextReport(5s);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->verdict, "no size");
    EXPECT_EQ(Upgrade(instrument, image).status, 0);
    report = instrument.NextReport(5s);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->verdict, "complete");
  }
}

struct LimitCase {
  const char* name;
  std::vector<std::string> options;
  std::string opening;  // sent at once
  std::string trickle;  // then one byte of this every 200 ms, again and again
  std::chrono::milliseconds limit;
  std::string verdict_start, ending;
};

void PrintTo(const LimitCase& c, std::ostream* os) {
  *os << c.name;
}

class TimeLimits : public ::testing::TestWithParam<LimitCase> {};

// A client that keeps the instrument busy is dropped by the limit that applies, never earlier.
TEST_P(TimeLimits, EndTheClientThatHoldsTheService) {
  const LimitCase& c = GetParam();
  Instrument instrument(c.options, "127.0.0.21");
  ASSERT_TRUE(instrument.listening());
  const auto connected = Clock::now();
  RawClient client("127.0.0.21", instrument.port());
  ASSERT_TRUE(client.connected());
  client.Send(c.opening);
  std::atomic<bool> done{false};
  std::thread trickling([&] {
    for (std::size_t i = 0; !done && !c.trickle.empty(); ++i) {
      client.Send(c.trickle.substr(i % c.trickle.size(), 1));
      std::this_thread::sleep_for(200ms);
    }
  });

  // The verdict says which limit ended it; the patience only stops a hang.
  const auto report = instrument.NextReport(c.limit + 20s);
  const auto elapsed = Clock::now() - connected;
  done = true;
  trickling.join();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->verdict.starts_with(c.verdict_start)) << report->verdict;
  EXPECT_TRUE(report->verdict.ends_with(c.ending)) << report->verdict;
  EXPECT_GE(elapsed, c.limit);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimeLimits,
    ::testing::Values(LimitCase{"SilentClient",
                                {"--request-timeout", "0.5"},
                                "",
                                "",
                                500ms,
                                "not a request \"\"",
                                " (request time-out)"},
                      // The documented default, with no option given.
                      LimitCase{"SilentClientByDefault",
                                {},
                                "",
                                "",
                                5000ms,
                                "not a request \"\"",
                                " (request time-out)"},
                      LimitCase{"RequestByteByByte",
                                {"--request-timeout", "0.5", "--idle-timeout", "0.3"},
                                "",
                                "REQUEST",
                                500ms,
                                "not a request \"R",
                                " (request time-out)"},
                      // Neither the request limit nor the idle limit ends a client that has sent
                      // its request and keeps sending: only the connection's.
                      LimitCase{"ImageByteByByte",
                                {"--connection-timeout", "1", "--request-timeout", "0.5",
                                 "--idle-timeout", "0.5"},
                                "REQUEST1000",
                                "x",
                                1000ms,
                                "short",
                                " (connection time-out)"},
                      LimitCase{"SilentAfterTheRequest",
                                {"--connection-timeout", "0.5", "--silent"},
                                "REQUEST",
                                "",
                                500ms,
                                "no size",
                                " (connection time-out)"}),
    [](const ::testing::TestParamInfo<LimitCase>& case_info) { return case_info.param.name; });

// The load the service must hold up against: hundreds of idle connections and a client that
// trickles its request, while a real upgrade comes.
TEST(InstrumentResilience, RealUpgradeGetsAnAnswerUnderIdleConnectionsAndASlowloris) {
  constexpr int kIdleConnections = 500;
#ifndef _WIN32
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < kIdleConnections + 100) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, kIdleConnections + 100);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
#endif
  TempDir dir;
  const auto image = dir.Write("image.bin", testing::ImageBytes(1u << 20));
  constexpr std::chrono::milliseconds kRequestTimeout = 2s;
  Instrument instrument({"--request-timeout", "2"}, "127.0.0.22");
  ASSERT_TRUE(instrument.listening());

  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < kIdleConnections; ++i) {
    idle.push_back(std::make_unique<RawClient>("127.0.0.22", instrument.port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // Six pauses of a quarter of the limit each: the request never arrives in time, so the
  // trickler is always dropped and never holds the slot past the request time-out.
  const Slowloris slowloris("127.0.0.22", instrument.port(), "REQUEST", kRequestTimeout / 4);

  // An answer, READY or BUSY: never the client's own reply time-out.
  const auto first = Upgrade(instrument, image);
  EXPECT_TRUE(first.status == 0 ||
              (first.status == 1 &&
               first.err == "127.0.0.22: Instrument not READY\n"
                            "127.0.0.22: the instrument answered \"BUSY\" instead of \"READY\"\n"))
      << first.status << "\n"
      << first.out << first.err;

  // Whoever holds the one upgrade slot is dropped within the request time-out, so a client that
  // tries again is served. The bound only keeps a broken service from hanging the test: under a
  // sanitizer on a busy machine the first tries may take long.
  const auto started = Clock::now();
  testing::Finished last = first;
  while (last.status != 0 && Clock::now() - started < 15 * kRequestTimeout) {
    last = Upgrade(instrument, image);
  }
  EXPECT_EQ(last.status, 0) << last.out << last.err;
  std::optional<testing::ConnectionReport> served;
  while (!served) {
    const auto report = instrument.NextReport(5s);
    if (!report) break;
    if (report->verdict == "complete") served = report;
  }
  ASSERT_TRUE(served);
  EXPECT_EQ(served->received, "1048576");
#ifndef _WIN32
  instrument.process().Interrupt();
  EXPECT_EQ(instrument.process().Wait(10s), 0);
  EXPECT_NE(instrument.process().out().find(" (request time-out)\n"), std::string::npos);
#endif
}

struct GoneClient {
  const char* name;
  bool cli;  // tolvane-cli killed, or a client of our own that closes
};

void PrintTo(const GoneClient& c, std::ostream* os) {
  *os << c.name;
}

class StalledTransfer : public ::testing::TestWithParam<GoneClient> {};

// A client that goes while the instrument reads nothing has bytes still unsent: its close waits
// behind them. The instrument must notice all the same, at once.
TEST_P(StalledTransfer, EndsAsSoonAsItsClientGoes) {
  TempDir dir;
  const std::string saved = dir.path() + "/saved";
  fs::create_directory(saved);
  Instrument instrument({"--stall-after", "100000", "--save", saved}, "127.0.0.23");
  ASSERT_TRUE(instrument.listening());
  const auto image = dir.Write("image.bin", testing::ImageBytes(kBigImage));

  std::optional<ChildProcess> cli;
  std::optional<RawClient> raw;
  if (GetParam().cli) {
    cli.emplace(CliCommand({"--port", instrument.port_text(), image, "127.0.0.23"}));
  } else {
    raw.emplace("127.0.0.23", instrument.port());
    raw->Send("REQUEST");
    EXPECT_EQ(raw->ReceiveOnce(), "READY");
    raw->Send(std::to_string(kBigImage));
    raw->SendUntilFull();
  }
  EXPECT_EQ(instrument.NextLine(), "[1] " + instrument.address() + ":" + instrument.port_text() +
                                       " stalling after 100000 image bytes");
  if (cli) {
#ifndef _WIN32
    // Bytes wait to be sent: the instrument has no room for them.
    EXPECT_TRUE(cli->WaitUntilSendingHeldUp(instrument.address(), instrument.port()));
#else
    std::this_thread::sleep_for(300ms);  // a Windows test cannot see what a thread waits in
#endif
    cli->Kill();
    EXPECT_EQ(cli->Wait(), testing::kKilledStatus);
  } else {
    raw->Close();
  }

  // Without its client the stall would last until the idle limit (a minute): the line comes
  // long before.
  const auto report = instrument.NextReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->received, "100000");
  EXPECT_EQ(report->verdict, "short (reset by the client)");
  EXPECT_TRUE(fs::is_empty(saved));
  // And it is free for the next client.
  RawClient next("127.0.0.23", instrument.port());
  next.Send("REQUEST");
  EXPECT_EQ(next.ReceiveOnce(), "READY");
}

INSTANTIATE_TEST_SUITE_P(Cases, StalledTransfer,
                         ::testing::Values(GoneClient{"CliKilled", true},
                                           GoneClient{"ClientCloses", false}),
                         [](const ::testing::TestParamInfo<GoneClient>& case_info) {
                           return case_info.param.name;
                         });

struct Ending {
  const char* name;
  void (*end)(ChildProcess& instrument);
  int status;  // the instrument's exit status
};

void PrintTo(const Ending& c, std::ostream* os) {
  *os << c.name;
}

class EndedMidImage : public ::testing::TestWithParam<Ending> {};

// Whatever ends the service while an image comes in, the save folder shows nothing of it, and a
// new start stores the next image as the first.
TEST_P(EndedMidImage, LeavesNothingInTheSaveFolder) {
  TempDir dir;
  const std::string saved = dir.path() + "/saved";
  fs::create_directory(saved);
  const auto image = dir.Write("image.bin", testing::ImageBytes(kBigImage));
  {
    Instrument instrument({"--stall-after", "100000", "--save", saved}, "127.0.0.24");
    ASSERT_TRUE(instrument.listening());
    ChildProcess cli(CliCommand({"--port", instrument.port_text(), image, "127.0.0.24"}));
    EXPECT_EQ(instrument.NextLine(), "[1] " + instrument.address() + ":" + instrument.port_text() +
                                         " stalling after 100000 image bytes");

    GetParam().end(instrument.process());
    EXPECT_EQ(instrument.process().Wait(10s), GetParam().status);
    if (GetParam().status == 0) {
      EXPECT_TRUE(instrument.process().out().ends_with(
          "stopped listening on 127.0.0.24:" + instrument.port_text() +
          "; connections served: 1\n"));
    }
    EXPECT_EQ(cli.Wait(), 1);
  }
  // Where an incoming image has a name, a killed service leaves it for the next start to remove;
  // nothing is ever named as an image.
  if (testing::kIncomingFilesAreNameless) {
    EXPECT_TRUE(fs::is_empty(saved));
  }
  for (const auto& entry : fs::directory_iterator(saved)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("upgrade-")) << entry.path();
  }

  Instrument again({"--save", saved}, "127.0.0.24");
  ASSERT_TRUE(again.listening());
  const auto small = dir.Write("small.bin", "fw");
  EXPECT_EQ(Upgrade(again, small).status, 0);
  const auto report = again.NextReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->verdict, "complete saved " + InFolder(saved, "upgrade-1.bin"));
  EXPECT_EQ(std::distance(fs::directory_iterator(saved), fs::directory_iterator()), 1);
}

// A hangup and SIGTERM end the service as Ctrl-C does (sent on POSIX only).
const Ending kEndings[] = {
#ifndef _WIN32
    {"Hangup", [](ChildProcess& p) { p.Signal(SIGHUP); }, 0},
    {"Terminate", [](ChildProcess& p) { p.Signal(SIGTERM); }, 0},
    {"Interrupt", [](ChildProcess& p) { p.Interrupt(); }, 0},
#endif
    {"Kill", [](ChildProcess& p) { p.Kill(); }, testing::kKilledStatus},
};

INSTANTIATE_TEST_SUITE_P(Cases, EndedMidImage, ::testing::ValuesIn(kEndings),
                         [](const ::testing::TestParamInfo<Ending>& case_info) {
                           return case_info.param.name;
                         });

// Incoming files of a service that was killed where files cannot be unnamed: removed at the next
// start, and nothing else is.
TEST(InstrumentResilience, StaleIncomingFilesAreRemovedAtStart) {
  TempDir dir;
  const std::string saved = dir.path() + "/saved";
  fs::create_directory(saved);
  std::ofstream(InFolder(saved, ".upgrade-incoming-Ab12Cd")) << "half an image";
  std::ofstream(InFolder(saved, "upgrade-1.bin")) << "kept";
  std::ofstream(InFolder(saved, "notes.upgrade-incoming-1")) << "kept";
  fs::create_directory(InFolder(saved, ".upgrade-incoming-folder"));
#ifndef _WIN32
  const auto outside = dir.Write("outside.bin", "kept");
  fs::create_symlink(outside, InFolder(saved, ".upgrade-incoming-link"));
  ASSERT_EQ(::mkfifo((InFolder(saved, ".upgrade-incoming-fifo")).c_str(), 0600), 0);
  // One that a running service holds: its lock says so.
  std::ofstream(InFolder(saved, ".upgrade-incoming-Held01")) << "in progress";
  const int held =
      ::open((InFolder(saved, ".upgrade-incoming-Held01")).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
#endif

  Instrument instrument({"--save", saved}, "127.0.0.25");
#ifndef _WIN32
  ::close(held);
#endif
  ASSERT_TRUE(instrument.listening());
  EXPECT_EQ(instrument.NextLine(),
            "removed a half-received image: " + InFolder(saved, ".upgrade-incoming-Ab12Cd"));
  EXPECT_FALSE(fs::exists(InFolder(saved, ".upgrade-incoming-Ab12Cd")));
  EXPECT_EQ(ReadFile(InFolder(saved, "upgrade-1.bin")), "kept");
  EXPECT_EQ(ReadFile(InFolder(saved, "notes.upgrade-incoming-1")), "kept");
  EXPECT_TRUE(fs::is_directory(InFolder(saved, ".upgrade-incoming-folder")));
#ifndef _WIN32
  EXPECT_EQ(ReadFile(InFolder(saved, ".upgrade-incoming-Held01")), "in progress");
  EXPECT_TRUE(fs::is_symlink(InFolder(saved, ".upgrade-incoming-link")));
  EXPECT_TRUE(fs::is_fifo(InFolder(saved, ".upgrade-incoming-fifo")));
  EXPECT_EQ(ReadFile(outside), "kept");
#endif
}

TEST(InstrumentResilience, BadNewOptionsAreRefused) {
  for (std::vector<std::string> arguments : std::vector<std::vector<std::string>>{
           {"--parallel", "0"},
           {"--parallel", "257"},
           {"--request-timeout", "-1"},
           {"--connection-timeout", "soon"},
           {"--log", ""},
       }) {
    arguments.insert(arguments.begin(), TOLVANE_INSTRUMENT_PATH);
    const auto instrument = RunToEnd(arguments);
    EXPECT_EQ(instrument.status, 64) << ::testing::PrintToString(arguments);
    EXPECT_TRUE(instrument.err.starts_with("tolvane-instrument: bad value for " + arguments[1]))
        << instrument.err;
  }
  TempDir dir;
  const std::string log = dir.path() + "/missing/instrument.log";
  const auto unopened = RunToEnd({TOLVANE_INSTRUMENT_PATH, "--port", "0", "--log", log});
  EXPECT_EQ(unopened.status, 1);
  EXPECT_EQ(unopened.err,
            "tolvane-instrument: cannot open the log " + log + ": No such file or directory\n");
  EXPECT_EQ(unopened.out, "");
}

// A port that another service holds: the system's reason, exit status 1, and the first service
// goes on serving.
TEST(InstrumentResilience, PortInUseIsRefusedWithTheSystemsReason) {
  Instrument first({}, "127.0.0.28");
  ASSERT_TRUE(first.listening());
  const auto second =
      RunToEnd({TOLVANE_INSTRUMENT_PATH, "--listen", "127.0.0.28", "--port", first.port_text()});
  EXPECT_EQ(second.status, 1);
  const std::string refusal =
      "tolvane-instrument: cannot listen on 127.0.0.28:" + first.port_text();
  EXPECT_TRUE(second.err.starts_with(refusal + ": ")) << second.err;
#ifndef _WIN32  // Wine has no text for the Windows Sockets error
  EXPECT_EQ(second.err, refusal + ": Address already in use\n");
#endif
  EXPECT_EQ(second.out, "");
  RawClient client("127.0.0.28", first.port());
  ASSERT_TRUE(client.Send("REQUEST"));
  EXPECT_EQ(client.ReceiveOnce(), "READY");
}

#ifdef _WIN32
// Wine passes no console control event from one program to another, so what the handler does
// with each is checked here. A closed console, a logoff and a shutdown end the process once the
// handler returns: it waits instead, so that the service ends as after Ctrl-C, in order.
TEST(InstrumentResilience, ConsoleEventsStopTheServiceInOrder) {
  using Answer = service_platform::ConsoleEventAnswer;
  const std::pair<DWORD, Answer> cases[] = {
      {CTRL_C_EVENT, Answer::kStop},
      {CTRL_BREAK_EVENT, Answer::kStop},
      {CTRL_CLOSE_EVENT, Answer::kStopAndWait},
      {CTRL_LOGOFF_EVENT, Answer::kStopAndWait},
      {CTRL_SHUTDOWN_EVENT, Answer::kStopAndWait},
      {3, Answer::kPass},  // no event of the system's: left to the next handler
  };
  for (const auto& [event, answer] : cases) {
    EXPECT_EQ(service_platform::AnswerConsoleEvent(event), answer) << event;
  }
}
#endif

// What only POSIX has: Ctrl-C sent from one program to another, closed pipes, a full device,
// and a reset that the receiver sees as such (Wine reports it as an orderly close).
#ifndef _WIN32

// `tolvane-instrument | head -1`: once the reader has gone, the service goes on, and the lines
// still reach the log, appended to what it held.
TEST(InstrumentResilience, ClosedOutputNeverStopsTheService) {
  TempDir dir;
  const std::string saved = dir.path() + "/saved";
  fs::create_directory(saved);
  const auto log = dir.Write("instrument.log", "earlier\n");
  const auto image = dir.Write("image.bin", "fw");
  Instrument instrument({"--save", saved, "--log", log}, "127.0.0.26");
  ASSERT_TRUE(instrument.listening());
  instrument.process().CloseOutput();

  // Each line is in the log as soon as its connection has ended.
  for (const std::string name : {"/upgrade-1.bin\n", "/upgrade-2.bin\n"}) {
    EXPECT_EQ(Upgrade(instrument, image).status, 0);
    const auto given_up = Clock::now() + 5s;
    while (ReadFile(log).find("complete saved " + saved + name) == std::string::npos &&
           Clock::now() < given_up) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(ReadFile(log).find("complete saved " + saved + name), std::string::npos);
  }
  instrument.process().Interrupt();
  EXPECT_EQ(instrument.process().Wait(10s), 0);

  const std::string lines = ReadFile(log);
  const std::string listening = "earlier\nlistening on 127.0.0.26:" + instrument.port_text() + "\n";
  EXPECT_TRUE(lines.starts_with(listening)) << lines;
  EXPECT_NE(lines.find("complete saved " + saved + "/upgrade-1.bin\n"), std::string::npos);
  EXPECT_NE(lines.find("complete saved " + saved + "/upgrade-2.bin\n"), std::string::npos);
  EXPECT_TRUE(lines.ends_with("\nstopped listening on 127.0.0.26:" + instrument.port_text() +
                              "; connections served: 2\n"))
      << lines;
}

// A log that takes no more lines is said once on standard error; the service goes on serving and
// its exit status tells that lines were lost.
TEST(InstrumentResilience, FullLogIsSaidOnceAndTheServiceGoesOn) {
  TempDir dir;
  const auto image = dir.Write("image.bin", "fw");
  Instrument instrument({"--log", "/dev/full"}, "127.0.0.29");
  ASSERT_TRUE(instrument.listening());

  for (int i = 0; i < 2; ++i) EXPECT_EQ(Upgrade(instrument, image).status, 0);

  EXPECT_EQ(instrument.Stop(), 1);
  EXPECT_EQ(instrument.process().err(),
            "tolvane-instrument: cannot write the log /dev/full: No space left on device\n");
  EXPECT_TRUE(instrument.process().out().ends_with(
      "stopped listening on 127.0.0.29:" + instrument.port_text() + "; connections served: 2\n"));
}

// Every ending carries its note, and a size text is shown as sent.
TEST(InstrumentResilience, LinesTellWhatTheClientSent) {
  Instrument instrument({}, "127.0.0.27");
  ASSERT_TRUE(instrument.listening());
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    RawClient client("127.0.0.27", instrument.port());
    client.Send("REQUEST");
    client.Close(true);
    const auto report = instrument.NextReport(5s);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->verdict, "no size (reset by the client)");
  }

  RawClient client("127.0.0.27", instrument.port());
  client.Send("REQUEST");
  EXPECT_EQ(client.ReceiveOnce(), "READY");
  client.Send("123456789012345678901234abc");
  client.Close();
  const auto report = instrument.NextReport(5s);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->announced, "12345678901234567890...");
  EXPECT_EQ(report->received, "3");
  EXPECT_EQ(report->verdict, "short");
}

// Instruments side by side on one port: every line about a connection names the address served
// and then the client, and --count ends with the same closing line as Ctrl-C.
TEST(InstrumentResilience, LinesNameTheAddressServedAndTheClient) {
  Instrument instrument({"--count", "2", "--silent", "--idle-timeout", "0"}, "127.0.0.51");
  ASSERT_TRUE(instrument.listening());
  const std::string served = R"(\[1\] 127\.0\.0\.51:)" + instrument.port_text();
  {
    RawClient client("127.0.0.51", instrument.port());
    client.Send("REQUEST");
    const auto event = instrument.NextLine(5s);
    ASSERT_TRUE(event);
    EXPECT_TRUE(std::regex_match(*event, std::regex(served + " not answering"))) << *event;
  }
  const auto first = instrument.NextLine(5s);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::regex_match(
      *first, std::regex(served + R"( from 127\.\d+\.\d+\.\d+:\d+ announced - received - )"
                                  R"(sha256 - no size)")))
      << *first;
  RawClient("127.0.0.51", instrument.port()).Send("HELLO");
  const auto second = instrument.NextReport(5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->served, "127.0.0.51:" + instrument.port_text());
  EXPECT_EQ(instrument.process().Wait(10s), 0);
  EXPECT_TRUE(instrument.process().out().ends_with(
      "\nstopped listening on 127.0.0.51:" + instrument.port_text() + "; connections served: 2\n"))
      << instrument.process().out();
}

#endif  // _WIN32

}  // namespace
}  // namespace tolvane
