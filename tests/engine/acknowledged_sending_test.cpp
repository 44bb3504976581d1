// The time limit and the orderly end of a transfer, decided on scripted looks at the connection:
// what the peer's TCP acknowledged, the stage of the connection, a pending reset, the peer's close;
// on the scripted layer's own clock, which moves by the waits the code makes.
#include "engine/acknowledged_sending.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/scripted_sockets.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using Stage = ConnectionLook::Stage;

// Long, as the window's finish limit is: the clock is the test's, so nothing waits for it.
constexpr auto kLimit = 60s;

// A look with `acknowledged` bytes, in `stage`, with `error` pending.
ConnectionLook At(Stage stage, std::optional<std::uint64_t> acknowledged,
                  SocketError error = SocketError::kNone) {
  return {.stage = stage, .acknowledged = acknowledged, .error = error};
}

struct FinishCase {
  std::string name;
  // The looks in order; the last one repeats. `step` counts looks from 0.
  std::function<ConnectionLook(std::size_t step)> look;
  // What a read finds after the shutdown, by the number of looks taken so far.
  std::function<SocketResult<std::size_t>(std::size_t looks)> read;
  SocketError expected;
};

SocketResult<std::size_t> Nothing(std::size_t) {
  return {0, SocketError::kTimedOut};
}

class Finish : public ::testing::TestWithParam<FinishCase> {};

TEST_P(Finish, DecidesByTheLooks) {
  const FinishCase& c = GetParam();
  testing::Journal journal;
  testing::ScriptedSockets sockets(journal);
  sockets.on_look = c.look;
  sockets.on_late_receive = [&] { return c.read(sockets.looks); };
  AcknowledgementClock clock{kLimit, sockets.time};
  ASSERT_TRUE(sockets.Create().ok());

  EXPECT_EQ(FinishSending(sockets, testing::ScriptedSockets::kHandle, clock), c.expected);
  if (c.expected == SocketError::kTimedOut || c.name == "SlowSteadyAcknowledgements") {
    EXPECT_GE(sockets.time.elapsed(), kLimit);
  }
  if (c.expected == SocketError::kTimedOut) {
    EXPECT_LT(sockets.time.elapsed(), kLimit + 1s);  // not much after it, either
  }
  EXPECT_EQ(journal, (testing::Journal{"create", "finish"}));
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, Finish,
    ::testing::Values(
        // Every byte and our end acknowledged while the peer still reads.
        FinishCase{"EndAcknowledged",
                   [](std::size_t step) {
                     return At(step < 3 ? Stage::kEndSent : Stage::kEndAcknowledged, 100);
                   },
                   Nothing, SocketError::kNone},
        // The peer closed first, then took every byte and our end: the connection is over, in
        // order.
        FinishCase{"PeerClosedFirstEverythingAcknowledged",
                   [](std::size_t step) {
                     return At(step < 2 ? Stage::kEndSent : Stage::kClosed, std::nullopt);
                   },
                   [](std::size_t) { return SocketResult<std::size_t>{0}; }, SocketError::kNone},
        // The peer's close, then its reset: the connection leaves the table, and only the read
        // after that tells the reset.
        FinishCase{"CloseThenGoneByAReset",
                   [](std::size_t step) {
                     return At(step < 2 ? Stage::kEndSent : Stage::kClosed, std::nullopt);
                   },
                   [](std::size_t looks) {
                     return looks < 3 ? SocketResult<std::size_t>{0}
                                      : SocketResult<std::size_t>{0, SocketError::kConnectionReset};
                   },
                   SocketError::kConnectionReset},
        // The peer's close, then a reset pending on the socket.
        FinishCase{"CloseThenPendingReset",
                   [](std::size_t step) {
                     return step < 2 ? At(Stage::kEndSent, 100)
                                     : At(Stage::kClosed, 100, SocketError::kConnectionReset);
                   },
                   [](std::size_t) { return SocketResult<std::size_t>{0}; },
                   SocketError::kConnectionReset},
        // Acknowledgements that keep coming, slowly, for longer than the limit.
        FinishCase{"SlowSteadyAcknowledgements",
                   [](std::size_t step) {
                     return At(step < 4000 ? Stage::kEndSent : Stage::kEndAcknowledged, step * 10);
                   },
                   Nothing, SocketError::kNone},
        // A measure that falls and climbs back (a count of bytes sent twice, say) is no progress:
        // only a count above the highest seen is.
        FinishCase{"FallingAndClimbingBackIsNoProgress",
                   [](std::size_t step) { return At(Stage::kEndSent, step % 2 == 0 ? 100 : 90); },
                   Nothing, SocketError::kTimedOut},
        // The peer closed and nothing more is acknowledged: the pauses between the looks are the
        // clock's as well.
        FinishCase{"PeerClosedNothingAcknowledged",
                   [](std::size_t) { return At(Stage::kEndSent, 100); },
                   [](std::size_t) { return SocketResult<std::size_t>{0}; },
                   SocketError::kTimedOut},
        // Nothing acknowledged for the limit, however often it is asked.
        FinishCase{"NoProgress", [](std::size_t) { return At(Stage::kEndSent, 100); }, Nothing,
                   SocketError::kTimedOut},
        // Where the system tells no acknowledgements, bytes and time are all there is.
        FinishCase{"NoProgressUntold",
                   [](std::size_t) { return At(Stage::kEndSent, std::nullopt); }, Nothing,
                   SocketError::kTimedOut}),
    [](const ::testing::TestParamInfo<FinishCase>& case_info) { return case_info.param.name; });

// How long it took, and how it ended, to send `size` bytes through a connection whose room and
// acknowledgements are scripted.
struct Sent {
  SocketError error;
  TimeSource::Clock::duration took;
};

class StallLimit : public ::testing::Test {
 protected:
  Sent Send(std::size_t size) {
    EXPECT_TRUE(sockets_.Create().ok());
    AcknowledgementClock clock{kLimit, sockets_.time};
    const std::string data(size, 'x');
    const auto error = SendAll(sockets_, testing::ScriptedSockets::kHandle, data, clock);
    return {error, sockets_.time.elapsed()};
  }

  testing::Journal journal_;
  testing::ScriptedSockets sockets_{journal_};
};

// The peer acknowledges a little at every look, for longer than the limit: never cut.
TEST_F(StallLimit, SlowSteadyPeerIsNeverCut) {
  sockets_.on_send = [](std::size_t call, std::span<const char>) {
    return call % 2 == 0 ? SocketResult<std::size_t>{100}
                         : SocketResult<std::size_t>{0, SocketError::kWouldBlock};
  };
  std::size_t waits = 0;
  sockets_.on_await_room = [&] { return ++waits % 4 == 0; };  // three ticks without room at a time
  sockets_.on_look = [](std::size_t step) { return At(Stage::kOpen, step); };

  const Sent sent = Send(100'000);
  EXPECT_EQ(sent.error, SocketError::kNone);
  EXPECT_EQ(sockets_.sent.size(), 100'000u);
  EXPECT_GT(sent.took, 2 * kLimit);
}

// Bytes that only entered our own send buffer are no progress: the peer acknowledged nothing.
TEST_F(StallLimit, BytesAcceptedButNotAcknowledgedAreNoProgress) {
  sockets_.on_send = [](std::size_t call, std::span<const char>) {
    return call % 2 == 0 ? SocketResult<std::size_t>{1}
                         : SocketResult<std::size_t>{0, SocketError::kWouldBlock};
  };
  std::size_t waits = 0;
  sockets_.on_await_room = [&] { return ++waits % 2 == 0; };
  sockets_.on_look = [](std::size_t) { return At(Stage::kOpen, 7); };

  const Sent sent = Send(1'000'000);
  EXPECT_EQ(sent.error, SocketError::kTimedOut);
  EXPECT_GE(sent.took, kLimit);
  EXPECT_LT(sent.took, kLimit + 1s);
}

// Retransmissions and probes may make a count go back and forth: no progress unless it passes the
// highest acknowledged so far.
TEST_F(StallLimit, ACountBelowTheHighestSeenIsNoProgress) {
  sockets_.on_send = [](std::size_t call, std::span<const char>) {
    return call == 0 ? SocketResult<std::size_t>{10}
                     : SocketResult<std::size_t>{0, SocketError::kWouldBlock};
  };
  sockets_.on_await_room = [] { return false; };
  sockets_.on_look = [](std::size_t step) { return At(Stage::kOpen, 5 + step % 3); };

  const Sent sent = Send(100);
  EXPECT_EQ(sent.error, SocketError::kTimedOut);
  EXPECT_GE(sent.took, kLimit);
  EXPECT_LT(sent.took, kLimit + 1s);
}

// Where the system tells nothing of acknowledgements, bytes accepted stand in for them.
TEST_F(StallLimit, UntoldAcknowledgementsFollowTheBytesAccepted) {
  std::size_t waits = 0;
  sockets_.on_send = [&](std::size_t call, std::span<const char>) {
    // Room comes back for two rounds, then never again.
    return call % 2 == 0 && call < 4 ? SocketResult<std::size_t>{10}
                                     : SocketResult<std::size_t>{0, SocketError::kWouldBlock};
  };
  sockets_.on_await_room = [&] { return ++waits == 3; };
  sockets_.on_look = [](std::size_t) { return At(Stage::kOpen, std::nullopt); };

  const Sent sent = Send(100);
  EXPECT_EQ(sent.error, SocketError::kTimedOut);
  EXPECT_EQ(sockets_.sent.size(), 20u);
}

// A reset seen while waiting for room ends the send with the reset, at once.
TEST_F(StallLimit, ResetWhileWaitingForRoomIsTheReset) {
  sockets_.on_send = [](std::size_t, std::span<const char>) {
    return SocketResult<std::size_t>{0, SocketError::kWouldBlock};
  };
  sockets_.on_await_room = [] { return false; };
  sockets_.on_look = [](std::size_t) {
    return At(Stage::kClosed, 0, SocketError::kConnectionReset);
  };

  const Sent sent = Send(100);
  EXPECT_EQ(sent.error, SocketError::kConnectionReset);
  EXPECT_EQ(sent.took, AcknowledgementClock::kTick);  // the first look tells
}

}  // namespace
}  // namespace tolvane
