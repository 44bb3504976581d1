// Whole upgrades over real TCP on loopback, through this platform's socket layer, against a peer
// that plays the instrument.
#include <gtest/gtest.h>

#include <chrono>

#include "engine/upgrade_worker.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/operator_texts.h"
#include "tests/support/recording_view.h"
#include "tests/support/temp_files.h"

namespace tolvane {
namespace {

namespace text = testing::text;

using namespace std::string_literals;
using namespace std::string_view_literals;
using testing::Journal;
using testing::LoopbackPeer;
using testing::PeerScript;

// Each test writes a fresh image file, runs the real worker against the platform socket layer and
// judges the outcome from the result and from the journal that the recording view fills.
class LoopbackUpgrade : public ::testing::Test {
 protected:
  UpgradeResult Run(std::uint32_t address, std::uint16_t port, const std::string& image = "fw",
                    Timeout connect_timeout = {}, Timeout reply_timeout = {}) {
    // Cleared on every run because several tests call Run in a loop, and Logged and Messages read
    // the whole journal.
    journal_.clear();
    const auto path = dir_.Write("image.bin", image);
    return RunUpgrade({path, address, port, connect_timeout, reply_timeout}, PlatformSocketLayer(),
                      view_);
  }

  // True when the view logged this exact text during the last run, in the form testing::Log
  // builds.
  bool Logged(std::string_view text) const {
    return std::find(journal_.begin(), journal_.end(), testing::Log(text)) != journal_.end();
  }

  // Collects operator messages by dropping the eight-character "message " prefix the journal gives
  // them; an empty vector means nothing was shown to the operator.
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const auto& entry : journal_) {
      if (entry.starts_with("message ")) messages.push_back(entry.substr(8));
    }
    return messages;
  }

  testing::TempDir dir_;
  Journal journal_;
  testing::RecordingView view_{journal_};
};

TEST_F(LoopbackUpgrade, InstrumentReceivesTheDigitsThenTheImage) {
  // Sizes cover an empty image, one byte, exactly one 4096-byte chunk, one byte past it and a
  // megabyte plus three, so both whole and partial last chunks go out.
  for (const std::size_t size : {0u, 1u, 4096u, 4097u, (1u << 20) + 3u}) {
    SCOPED_TRACE(size);
    LoopbackPeer peer;
    const auto image = testing::ImageBytes(size);

    const auto result = Run(peer.address(), peer.port(), image);

    EXPECT_EQ(peer.request(), "REQUEST");
    // The size goes out as decimal digits directly followed by the image: for 4097 the peer sees
    // "4097" and then 4097 bytes.
    EXPECT_EQ(peer.received_after_request(), std::to_string(size) + image);
    EXPECT_EQ(result.outcome, UpgradeOutcome::kCompleted);
    EXPECT_TRUE(Messages().empty());
    // On success the view's last recorded step is "enable".
    EXPECT_EQ(journal_.back(), "enable");
  }
}

// A refused reply comes back in the result as the one receive got it, for the operator to see.
TEST_F(LoopbackUpgrade, OnlyAnExactReadyIsAccepted) {
  const struct {
    const char* name;
    PeerScript script;
    bool accepted;
    // The accepted case expects an empty reply in the result; only refused replies are carried
    // back.
    std::string_view reply;  // as the result has it
  } cases[] = {
      {"zero bytes after", {.faults = {.reply = "READY\0\0\0"s}}, true, ""},
      {"lower case", {.faults = {.reply = "ready"}}, false, "ready"},
      {"CR LF after", {.faults = {.reply = "READY\r\n"}}, false, "READY\r\n"},
      {"blank after", {.faults = {.reply = "READY "}}, false, "READY "},
      {"blank before", {.faults = {.reply = " READY"}}, false, " READY"},
      {"zero byte inside", {.faults = {.reply = "RE\0DY"s}}, false, "RE\0DY"sv},
      {"split over two segments", {.faults = {.reply = "READY"}, .split_at = 3}, false, "REA"},
      {"closed without a reply", {.faults = {.close_at_once = true}}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPeer peer(c.script);

    const auto result = Run(peer.address(), peer.port(), "image");

    EXPECT_EQ(result.outcome, c.accepted ? UpgradeOutcome::kCompleted : UpgradeOutcome::kNotReady);
    // A refused reply is logged as not ready rather than shown as a message.
    EXPECT_EQ(Logged(text::kNotReady), !c.accepted);
    // A reply split after three bytes comes back as "REA": the worker judges what one receive
    // returned and does not read on.
    EXPECT_EQ(result.reply, c.reply);
    EXPECT_TRUE(Messages().empty());
    if (!c.accepted) {
      EXPECT_EQ(peer.received_after_request(), "");  // no size announced
    }
  }
}

TEST_F(LoopbackUpgrade, NothingListeningIsARefusedConnection) {
  testing::RefusingPort closed;

  const auto result = Run(testing::kLoopback, closed.port());

  EXPECT_EQ(result.outcome, UpgradeOutcome::kNetworkFailure);
  // A network failure reaches the operator as exactly one message, the text for its condition.
  EXPECT_EQ(Messages(), std::vector<std::string>{"connection refused by the remote host!"});
}

TEST_F(LoopbackUpgrade, AllZeroAddressNeverReachesThisHost) {
  testing::RefusingPort local;  // were 0.0.0.0 taken for this host, the connect would be refused

  const auto result = Run(0, local.port());

  EXPECT_EQ(Messages(), std::vector<std::string>{"address not available!"});
  EXPECT_EQ(result.outcome, UpgradeOutcome::kNetworkFailure);
}

TEST_F(LoopbackUpgrade, InstrumentResettingMidStreamIsAConnectionReset) {
  LoopbackPeer peer({.faults = {.reset_after = 64 * 1024}});

  // The peer resets after 64 KiB of a 32 MiB image, so the reset arrives while sends are still
  // running and fewer bytes than the image count as sent.
  const auto result = Run(peer.address(), peer.port(), testing::ImageBytes(32 << 20));

  EXPECT_EQ(result.outcome, UpgradeOutcome::kNetworkFailure);
  EXPECT_EQ(Messages(), std::vector<std::string>{"Connection reset by the instrument"});
  EXPECT_LT(result.bytes_sent, 32u << 20);
}

// A close with the instrument's byte unread would be a reset that throws away the end of the
// image still queued: the upgrade ends only once the instrument's side has taken all of it.
TEST_F(LoopbackUpgrade, WholeImageArrivesWhenTheInstrumentSpeaksAfterReadyAndReadsLate) {
  // Named rather than a temporary, of which GCC 12 wrongly says its fault plan may be unset.
  PeerScript script;
  script.after_reply = "!";
  // The peer sends a byte after READY and pauses in its reading, so much of the image is still
  // queued when the last send returns.
  script.read_pause = std::chrono::milliseconds(2);
  LoopbackPeer peer(script);
  const auto image = testing::ImageBytes(8 << 20);

  const auto result = Run(peer.address(), peer.port(), image);

  EXPECT_EQ(result.outcome, UpgradeOutcome::kCompleted);
  EXPECT_TRUE(Messages().empty());
  EXPECT_TRUE(Logged(text::kTransferComplete));
  const std::string& received = peer.received_after_request();
  // Seven digits, since 8 << 20 is 8388608: the peer must hold the whole size text and every image
  // byte.
  EXPECT_EQ(received.size(), 7 + image.size());
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of both strings.
  EXPECT_TRUE(received == std::to_string(image.size()) + image);
}

// Once everything is acknowledged, an instrument that keeps the connection open holds nothing up.
TEST_F(LoopbackUpgrade, InstrumentThatNeverClosesDoesNotHoldTheWorker) {
  LoopbackPeer peer({.hold_open = true});
  const auto image = testing::ImageBytes(1 << 20);

  const auto result = Run(peer.address(), peer.port(), image);

  EXPECT_EQ(result.outcome, UpgradeOutcome::kCompleted);
  // The peer keeps its end open, so completion here cannot depend on the instrument closing first.
  EXPECT_TRUE(peer.held_until_asked());
  EXPECT_TRUE(peer.received_after_request() == std::to_string(image.size()) + image);
}

// Each wait has its own limit and its own message: the connect, the reply and a send that stops
// progressing.
TEST_F(LoopbackUpgrade, TimeOutsWhenAskedFor) {
  using std::chrono::milliseconds;
  {
    testing::UnansweredPort unanswered;
    // The fourth argument is the connect timeout; only it can end a connect to a port that never
    // answers.
    const auto result = Run(testing::kLoopback, unanswered.port(), "fw", milliseconds(200));
    EXPECT_EQ(Messages(), std::vector<std::string>{
                              "Time out - remote system is down or upgrade task is not running !"});
    EXPECT_EQ(result.outcome, UpgradeOutcome::kNetworkFailure);
  }
  {
    LoopbackPeer silent({.faults = {.silent = true}});
    // Here only the reply wait has a 200 ms limit, against a peer that accepts and never answers.
    const auto result = Run(silent.address(), silent.port(), "fw", {}, milliseconds(200));
    EXPECT_EQ(Messages(), std::vector<std::string>{"Connection dropped because of a network "
                                                   "failure or instrument failed to respond"});
    EXPECT_EQ(result.outcome, UpgradeOutcome::kNetworkFailure);
  }
  {
    // An instrument that stops reading: the sends make no progress.
    LoopbackPeer stalled({.faults = {.stall_after = 64 * 1024}});
    // Cleared by hand because this case calls RunUpgrade directly instead of through Run.
    journal_.clear();
    UpgradeRequest request{dir_.Write("big.bin", testing::ImageBytes(32 << 20)), stalled.address(),
                           stalled.port()};
    // The peer stops reading after 64 KiB, so once the buffers fill the sends make no progress and
    // this 200 ms stall limit ends the upgrade.
    request.stall_timeout = milliseconds(200);
    const auto result = RunUpgrade(request, PlatformSocketLayer(), view_);
    EXPECT_EQ(Messages(), std::vector<std::string>{"Connection dropped because of a network "
                                                   "failure or instrument went down without "
                                                   "notice"});
    EXPECT_EQ(result.outcome, UpgradeOutcome::kNetworkFailure);
    EXPECT_LT(result.bytes_sent, 32u << 20);
  }
}

}  // namespace
}  // namespace tolvane
