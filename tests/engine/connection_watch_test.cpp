// The Windows sockets' decisions on scripted answers of the system: how a wait for room ends,
// what counts as acknowledged, and the measure each connection gets when it connects.
#include "engine/connection_watch.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/acknowledged_sending.h"
#include "tests/support/scripted_sockets.h"

namespace tolvane {
namespace {

using Verdict = RoomDecision::Verdict;

struct RoomCase {
  std::string name;
  RoomWaitSeen seen;
  SocketError pending;
  PeekFound peek;
  Verdict verdict;
  SocketError error;
};

class RoomWait : public ::testing::TestWithParam<RoomCase> {};

TEST_P(RoomWait, EndsAsTheSystemsAnswersSay) {
  const RoomCase& c = GetParam();
  const RoomDecision decision = DecideRoomWait(c.seen, c.pending, c.peek);
  EXPECT_EQ(decision.verdict, c.verdict);
  EXPECT_EQ(decision.error, c.error);
}

constexpr auto kNone = SocketError::kNone;
constexpr auto kReset = SocketError::kConnectionReset;

INSTANTIATE_TEST_SUITE_P(
    Answers, RoomWait,
    ::testing::Values(
        RoomCase{"Room", {.writable = true}, kNone, {}, Verdict::kRoom, kNone},
        RoomCase{"NothingInTime", {}, kNone, {}, Verdict::kNoRoom, kNone},
        // A reset while waiting: readable, the peek fails with it, the socket's error not set yet.
        RoomCase{"ResetSeenByThePeek",
                 {.readable = true},
                 kNone,
                 {.error = kReset},
                 Verdict::kEnded,
                 kReset},
        RoomCase{"ResetAsTheSocketsError",
                 {.readable = true},
                 kReset,
                 {.end_of_stream = true},
                 Verdict::kEnded,
                 kReset},
        // A reset comes ahead of room that the same wake shows.
        RoomCase{"ResetBeforeRoom",
                 {.writable = true, .readable = true},
                 kNone,
                 {.error = kReset},
                 Verdict::kEnded,
                 kReset},
        RoomCase{"FailureInTheExceptionSet",
                 {.exceptional = true},
                 SocketError::kConnectionAborted,
                 {},
                 Verdict::kEnded,
                 SocketError::kConnectionAborted},
        // The peer's bytes or its orderly close end nothing: wait on for room alone.
        RoomCase{"PeersBytes",
                 {.readable = true},
                 kNone,
                 {.data = true},
                 Verdict::kWaitWithoutReading,
                 kNone},
        RoomCase{"PeersClose",
                 {.readable = true},
                 kNone,
                 {.end_of_stream = true},
                 Verdict::kWaitWithoutReading,
                 kNone},
        RoomCase{"ReadableForNothing",
                 {.readable = true},
                 kNone,
                 {.error = SocketError::kWouldBlock},
                 Verdict::kWaitWithoutReading,
                 kNone},
        RoomCase{"PeersCloseAndRoom",
                 {.writable = true, .readable = true},
                 kNone,
                 {.end_of_stream = true},
                 Verdict::kRoom,
                 kNone}),
    [](const auto& case_info) { return case_info.param.name; });

// Only bytes newly acknowledged count: retransmissions and probes add to the bytes out, never to
// the measure; a count never goes below zero.
TEST(TcpInfoCount, RetransmissionsAreNoProgress) {
  EXPECT_EQ(AcknowledgedFromTcpInfo(10'000, 2'000, 0), 8'000u);
  // 1,000 bytes sent again, acknowledged nothing more.
  EXPECT_EQ(AcknowledgedFromTcpInfo(11'000, 2'000, 1'000), 8'000u);
  // Three one-byte zero-window probes of the byte in flight.
  EXPECT_EQ(AcknowledgedFromTcpInfo(10'004, 2'001, 3), 8'000u);
  EXPECT_EQ(AcknowledgedFromTcpInfo(100, 200, 0), 0u);

  // On the stall clock: a connection that only retransmits times out.
  testing::Journal journal;
  testing::ScriptedSockets sockets(journal);
  std::uint64_t retransmitted = 0;
  sockets.on_look = [&](std::size_t) {
    retransmitted += 1460;
    return ConnectionLook{.acknowledged =
                              AcknowledgedFromTcpInfo(8'000 + retransmitted, 0, retransmitted)};
  };
  sockets.on_send = [](std::size_t call, std::span<const char> data) {
    return call == 0 ? SocketResult<std::size_t>{data.size() / 2}
                     : SocketResult<std::size_t>{0, SocketError::kWouldBlock};
  };
  sockets.on_await_room = [] { return false; };
  AcknowledgementClock clock{std::chrono::seconds(10), sockets.time};
  const std::string data(16'000, 'x');
  EXPECT_EQ(SendAll(sockets, testing::ScriptedSockets::kHandle, data, clock),
            SocketError::kTimedOut);
}

// The measure is chosen per connection when it connects: one that the system did not answer gets
// the fallback (and so its small send buffer) without taking the count from any other; a closed
// connection's choice, counts and end are forgotten.
TEST(ConnectionWatch, MeasureChosenPerConnection) {
  using Measure = ConnectionWatch::Measure;
  ConnectionWatch watch;
  EXPECT_EQ(watch.Connected(1, false), Measure::kBytesAccepted);
  EXPECT_EQ(watch.Connected(2, true), Measure::kTcpInfo);
  EXPECT_EQ(watch.MeasureOf(1), Measure::kBytesAccepted);
  EXPECT_EQ(watch.MeasureOf(2), Measure::kTcpInfo);
  EXPECT_EQ(watch.Connected(3, true), Measure::kTcpInfo);  // after an unanswered one as well

  EXPECT_EQ(watch.Told(2, 500), 500u);
  EXPECT_EQ(watch.Told(2, std::nullopt), 500u);  // an ask unanswered keeps the last count
  EXPECT_EQ(watch.Told(2, 400), 500u);
  EXPECT_EQ(watch.Told(3, std::nullopt), std::nullopt);

  watch.Ended(2, SocketError::kConnectionReset);
  watch.Ended(2, SocketError::kConnectionAborted);  // the first end stays
  EXPECT_EQ(watch.EndedWith(2), SocketError::kConnectionReset);
  EXPECT_EQ(watch.EndedWith(3), SocketError::kNone);

  watch.Closed(2);
  EXPECT_EQ(watch.MeasureOf(2), Measure::kBytesAccepted);
  EXPECT_EQ(watch.EndedWith(2), SocketError::kNone);
  EXPECT_EQ(watch.Connected(2, true), Measure::kTcpInfo);
  EXPECT_EQ(watch.Told(2, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tolvane
