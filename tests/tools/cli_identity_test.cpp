// tolvane-cli and the instrument's identity: the hardware address an address list's mac= or
// --expect-mac names, checked against the neighbour table once connected and before REQUEST; the
// decision on every answer the table can give, the loopback case against tolvane-instrument, and
// two network namespaces joined by a veth pair whose hardware addresses the test sets.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cli/instrument_identity.h"
#include "tests/support/temp_files.h"
#include "tests/support/tool_processes.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace tolvane {
namespace {

using Missing = PeerHardwareAddress::Missing;
using testing::CliCommand;
using testing::Lines;
using testing::ReadFile;
using testing::ReportField;
using testing::RunToEnd;
using testing::Sha256Hex;

constexpr HardwareAddress kExpected{0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};

TEST(InstrumentIdentity, EveryAnswerOfTheNeighbourTable) {
  const struct {
    std::optional<HardwareAddress> expected;
    PeerHardwareAddress found;
    std::optional<std::string> refusal;
  } cases[] = {
      {std::nullopt, {kExpected}, std::nullopt},
      {std::nullopt, {std::nullopt, Missing::kNoEntry}, std::nullopt},
      {kExpected, {kExpected}, std::nullopt},
      {kExpected,
       {HardwareAddress{0x02, 0x00, 0x5e, 0x10, 0x00, 0x02}},
       "not the intended instrument: hardware address 02:00:5e:10:00:02, expected "
       "02:00:5e:10:00:01"},
      {kExpected,
       {std::nullopt, Missing::kNoEntry},
       "cannot check the hardware address, expected 02:00:5e:10:00:01: the neighbour table has "
       "no entry for it (an address behind a router?)"},
      {kExpected,
       {std::nullopt, Missing::kLoopback},
       "cannot check the hardware address, expected 02:00:5e:10:00:01: it is this computer (a "
       "loopback address, or one of its own)"},
      {kExpected,
       {std::nullopt, Missing::kIncomplete},
       "cannot check the hardware address, expected 02:00:5e:10:00:01: its entry in the "
       "neighbour table is incomplete"},
      {kExpected,
       {std::nullopt, Missing::kUnreadable},
       "cannot check the hardware address, expected 02:00:5e:10:00:01: the neighbour table "
       "cannot be read"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IdentityRefusal(c.expected, c.found), c.refusal);
  }
  EXPECT_EQ(ParseHardwareAddress("02-00-5E-10-00-01"), kExpected);
  EXPECT_EQ(HardwareAddressText(HardwareAddress{0xab, 0, 0x5e, 0x10, 0xff, 1}),
            "ab:00:5e:10:ff:01");
}

// On loopback there is no neighbour to ask: named by mac=, the instrument fails unknown, reset
// before REQUEST; unnamed, it goes out as ever, and the report says no hardware address was found.
// Every instrument's name shows in the summary and the report.
TEST(CliIdentity, LoopbackInstrumentsAreUnknownWhereAHardwareAddressIsAsked) {
  testing::TempDir dir;
  auto instruments = testing::InstrumentsOnOnePort({"127.0.0.232", "127.0.0.233"}, {{}, {}});
  ASSERT_EQ(instruments.size(), 2u);
  const std::string bytes = testing::ImageBytes(20000);
  const auto image = dir.Write("image.bin", bytes);
  const auto list = dir.Write("bench.txt",
                              "127.0.0.232 name=bench-2 mac=02:00:5E:10:00:01\n"
                              "127.0.0.233 name=bench-3   # no mac= here\n");
  const auto report = dir.path() + "/report.jsonl";

  const auto cli = RunToEnd(CliCommand(
      {"--addresses", list, "--report", report, "--port", instruments[0]->port_text(), image}));

  EXPECT_EQ(cli.status, 7);
  const std::string unknown =
      "cannot check the hardware address, expected 02:00:5e:10:00:01: it is this computer (a "
      "loopback address, or one of its own)";
  EXPECT_EQ(cli.err, "127.0.0.232: " + unknown + "\n");
  const auto rows = Lines(cli.out.substr(cli.out.rfind("\ninstrument ") + 1));
  ASSERT_EQ(rows.size(), 3u) << cli.out;
  EXPECT_TRUE(std::regex_match(rows[0], std::regex("instrument +name +outcome +bytes sent +time +"
                                                   "attempts +sha256 or reason")))
      << rows[0];
  EXPECT_TRUE(std::regex_match(rows[1], std::regex(R"(127\.0\.0\.232 +bench-2 +identity unknown +)"
                                                   R"(none +\d+\.\d\d s +1 +cannot check the hardwa\.\.\.)")))
      << rows[1];
  EXPECT_TRUE(std::regex_match(rows[2], std::regex(R"(127\.0\.0\.233 +bench-3 +sent +20000 of )"
                                                   R"(20000 +\d+\.\d\d s +1 +)" +
                                                   Sha256Hex(bytes))))
      << rows[2];
  const auto lines = Lines(ReadFile(report));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(ReportField(lines[0], "outcome"), "\"identity unknown\"");
  EXPECT_EQ(ReportField(lines[0], "message"), "\"" + unknown + "\"");
  EXPECT_EQ(ReportField(lines[0], "exit_status"), "7");
  EXPECT_EQ(ReportField(lines[0], "sent"), "0");
  EXPECT_EQ(ReportField(lines[1], "outcome"), "\"sent\"");
  EXPECT_EQ(ReportField(lines[0], "name"), "\"bench-2\"");
  EXPECT_EQ(ReportField(lines[1], "name"), "\"bench-3\"");
  for (const auto& line : lines) EXPECT_EQ(ReportField(line, "mac"), "null");
  // The refused one heard nothing: not even REQUEST came before the reset.
  const auto refused = instruments[0]->NextReport();
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->verdict.starts_with("not a request \"\"")) << refused->verdict;
  const auto sent = instruments[1]->NextReport();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->verdict, "complete");
}

// A bad word after an address, or an address named two ways, refuses the run as a bad address does;
// --expect-mac is for one address on the command line alone.
TEST(CliIdentity, BadIdentitiesSendNothing) {
  testing::TempDir dir;
  testing::Instrument instrument({}, "127.0.0.234");
  ASSERT_TRUE(instrument.listening());
  const auto image = dir.Write("image.bin", "fw");
  const auto bad = dir.Write("bad.txt",
                             "127.0.0.234 name=a\n"
                             "127.0.0.235 mac=02:00:5e:10:00\n"
                             "127.0.0.236 nmae=c\n"
                             "127.0.0.234 name=b\n");
  const std::string port = instrument.port_text();
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string error;
  } cases[] = {
      {{"--addresses", bad, image},
       3,
       bad +
           ":2: mac=02:00:5e:10:00: not a hardware address (six pairs of hexadecimal digits: "
           "mac=00:1a:2b:3c:4d:5e)\n" +
           bad +
           ":3: nmae=c: unknown setting (an address may be followed by mac=MAC and "
           "name=LABEL)\n" +
           bad + ":4: 127.0.0.234: listed again with another mac= or name=\n"},
      {{"--expect-mac", "02:00:5e:10:00:01", image, "127.0.0.234", "127.0.0.235"},
       64,
       "tolvane-cli: --expect-mac is for one ADDRESS alone; an address list gives each its mac=\n"},
      {{"--expect-mac", "02:00:5e:10:00:01", "--addresses", bad, image, "127.0.0.234"},
       64,
       "tolvane-cli: --expect-mac is for one ADDRESS alone; an address list gives each its mac=\n"},
      {{"--expect-mac", "02:00:5e:10:00", image, "127.0.0.234"},
       64,
       "tolvane-cli: bad value for --expect-mac: '02:00:5e:10:00' (allowed: six pairs of "
       "hexadecimal digits separated by ':' or '-')\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    std::vector<std::string> arguments = {"--port", port};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const auto cli = RunToEnd(CliCommand(arguments));
    EXPECT_EQ(cli.status, c.status);
    EXPECT_TRUE(cli.err.starts_with(c.error)) << cli.err;
    EXPECT_EQ(cli.out, "");
  }
  // None of the runs above reached the instrument: the first connection it sees is this one.
  EXPECT_EQ(RunToEnd(CliCommand({"--port", port, image, "127.0.0.234"})).status, 0);
  const auto report = instrument.NextReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->number, 1u);
}

#ifndef _WIN32
// Two network namespaces of the test's own, joined by a veth pair with hardware addresses the test
// sets: tolvane-instrument in one, tolvane-cli in the other; all of it removed however the test
// ends.
class CliIdentityOnALink : public ::testing::Test {
 protected:
  static constexpr const char* kInstrumentMac = "02:00:5e:10:00:01";
  static constexpr const char* kStationMac = "02:00:5e:10:00:02";
  static constexpr const char* kInstrumentAddress = "10.231.0.1";

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    const auto made = Ip({"netns", "add", instrument_ns_});
    if (made.status != 0) GTEST_SKIP() << "no network namespace can be made: " << made.err;
    made_instrument_ns_ = true;
    made_station_ns_ = Ip({"netns", "add", station_ns_}).status == 0;
    ASSERT_TRUE(made_station_ns_);
    ASSERT_EQ(
        Ip({"link", "add", "tlvi" + id_, "netns", instrument_ns_, "address", kInstrumentMac, "type",
            "veth", "peer", "name", "tlvs" + id_, "netns", station_ns_, "address", kStationMac})
            .status,
        0);
    for (const auto& [ns, link, address] :
         {std::tuple(instrument_ns_, "tlvi" + id_, std::string(kInstrumentAddress) + "/24"),
          std::tuple(station_ns_, "tlvs" + id_, std::string("10.231.0.2/24"))}) {
      ASSERT_EQ(Ip({"-n", ns, "addr", "add", address, "dev", link}).status, 0);
      ASSERT_EQ(Ip({"-n", ns, "link", "set", link, "up"}).status, 0);
    }
    instrument_.emplace(std::vector<std::string>{"ip", "netns", "exec", instrument_ns_,
                                                 TOLVANE_INSTRUMENT_PATH, "--listen",
                                                 kInstrumentAddress, "--port", "0"});
    const auto first = instrument_->ReadLine();
    const std::string listening = std::string("listening on ") + kInstrumentAddress + ":";
    ASSERT_TRUE(first && first->starts_with(listening)) << first.value_or("(nothing)");
    port_ = first->substr(listening.size());
  }

  void TearDown() override {
    instrument_.reset();  // killed with the namespace's only process
    if (made_station_ns_) Ip({"netns", "del", station_ns_});
    if (made_instrument_ns_) Ip({"netns", "del", instrument_ns_});
  }

  static testing::Finished Ip(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "ip");
    return RunToEnd(arguments);
  }

  // tolvane-cli in the station's namespace, sending the image with `options` before it, to the
  // instrument unless an address list names it.
  testing::Finished Cli(std::vector<std::string> options, bool to_the_instrument = true) {
    options.insert(options.begin(),
                   {"ip", "netns", "exec", station_ns_, TOLVANE_CLI_PATH, "--report", report_,
                    "--port", port_, "--connect-timeout", "20"});
    options.push_back(image_);
    if (to_the_instrument) options.push_back(kInstrumentAddress);
    return RunToEnd(options);
  }

  // The instrument's line for its next connection.
  std::string InstrumentLine() {
    for (;;) {
      const auto line = instrument_->ReadLine();
      if (!line) return "(no line)";
      if (line->find(" from ") != std::string::npos) return *line;
    }
  }

  const std::string id_ = std::to_string(::getpid());
  const std::string instrument_ns_ = "tolvane-instrument-" + id_;
  const std::string station_ns_ = "tolvane-station-" + id_;
  bool made_instrument_ns_ = false, made_station_ns_ = false;
  std::optional<testing::ChildProcess> instrument_;
  std::string port_;
  testing::TempDir dir_;
  const std::string bytes_ = testing::ImageBytes(100000);
  const std::string image_ = dir_.Write("image.bin", bytes_);
  const std::string report_ = dir_.path() + "/report.jsonl";
};

TEST_F(CliIdentityOnALink, TheIntendedInstrumentIsUpgradedAndRecorded) {
  const auto list = dir_.Write(
      "line.txt", std::string(kInstrumentAddress) + " mac=02-00-5E-10-00-01 name=bench-7\n");
  const auto cli = Cli({"--addresses", list}, false);
  EXPECT_EQ(cli.status, 0) << cli.err;
  EXPECT_EQ(cli.err, "");
  EXPECT_NE(InstrumentLine().find(" sha256 " + Sha256Hex(bytes_) + " complete"), std::string::npos);
  const auto lines = Lines(ReadFile(report_));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(ReportField(lines[0], "outcome"), "\"sent\"");
  EXPECT_EQ(ReportField(lines[0], "mac"), "\"02:00:5e:10:00:01\"");
  EXPECT_EQ(ReportField(lines[0], "name"), "\"bench-7\"");
}

// Another hardware address at the address: reset before REQUEST, never tried again, status 7; the
// report records what was found. Without --expect-mac the same instrument is upgraded, and its
// hardware address recorded.
TEST_F(CliIdentityOnALink, AnotherInstrumentIsResetBeforeTheRequest) {
  const auto refused =
      Cli({"--retries", "2", "--retry-delay", "0", "--expect-mac", "02:00:5e:10:00:99"});
  EXPECT_EQ(refused.status, 7);
  const std::string message =
      "not the intended instrument: hardware address 02:00:5e:10:00:01, expected 02:00:5e:10:00:99";
  EXPECT_EQ(refused.err, std::string(kInstrumentAddress) + ": " + message + "\n");
  EXPECT_TRUE(std::regex_search(InstrumentLine(), std::regex(R"( not a request ""( \(.*\))?$)")));

  const auto unnamed = Cli({});
  EXPECT_EQ(unnamed.status, 0) << unnamed.err;
  EXPECT_NE(InstrumentLine().find(" complete"), std::string::npos);

  const auto lines = Lines(ReadFile(report_));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(ReportField(lines[0], "outcome"), "\"not intended\"");
  EXPECT_EQ(ReportField(lines[0], "message"), "\"" + message + "\"");
  EXPECT_EQ(ReportField(lines[0], "exit_status"), "7");
  EXPECT_EQ(ReportField(lines[0], "attempt"), "1");
  EXPECT_EQ(ReportField(lines[1], "outcome"), "\"sent\"");
  for (const auto& line : lines) {
    EXPECT_EQ(ReportField(line, "mac"), "\"02:00:5e:10:00:01\"");
    EXPECT_EQ(ReportField(line, "name"), "null");
  }
}
#endif

}  // namespace
}  // namespace tolvane
