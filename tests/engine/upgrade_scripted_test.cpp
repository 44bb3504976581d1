// The worker's steps, messages and endings, seen through a scripted socket layer and a recording
// view that share one journal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/firmware_file.h"
#include "engine/messages.h"
#include "engine/upgrade_worker.h"
#include "tests/support/operator_texts.h"
#include "tests/support/recording_view.h"
#include "tests/support/scripted_sockets.h"
#include "tests/support/temp_files.h"

namespace tolvane {
namespace {

namespace text = testing::text;

using testing::Journal;
using testing::Log;
using testing::Message;

class ScriptedUpgrade : public ::testing::Test {
 protected:
  UpgradeResult Run(const std::string& image) {
    path_ = dir_.Write("image.bin", image);
    return RunUpgrade(Request(), sockets_, view_);
  }

  // A request for the image at `path_`, on the scripted layer's clock.
  UpgradeRequest Request() {
    UpgradeRequest request{path_, 0xC0A80114};
    request.time = &sockets_.time;
    return request;
  }

  // The journal up to and including the accepted reply.
  static Journal UntilReady() {
    return {"disable",
            "create",
            Log(text::kSocketCreated),
            Log(text::kConnecting),
            "connect",
            Log(text::kConnected),
            "send 7",
            "receive 100",
            Log(text::kReady)};
  }

  testing::TempDir dir_;
  std::string path_;
  Journal journal_;
  testing::ScriptedSockets sockets_{journal_};
  testing::RecordingView view_{journal_};
};

TEST_F(ScriptedUpgrade, SendsRequestSizeAndImageInChunksOfAtMost4096) {
  const struct {
    std::size_t size;
    std::vector<std::string> sends;  // after the request
  } cases[] = {
      {0, {"send 1"}},
      {4096, {"send 4", "send 4096"}},
      {4097, {"send 4", "send 4096", "send 1"}},
      {10000, {"send 5", "send 4096", "send 4096", "send 1808"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    journal_.clear();
    sockets_.sent.clear();
    const std::string image = testing::ImageBytes(c.size);

    const auto result = Run(image);

    Journal expected = UntilReady();
    expected.push_back(c.sends.front());
    expected.push_back(Log(text::kTransferring));
    expected.insert(expected.end(), c.sends.begin() + 1, c.sends.end());
    expected.insert(expected.end(),
                    {"finish", Log(text::kTransferComplete), "close", "blank", "empty", "enable"});
    EXPECT_EQ(journal_, expected);
    EXPECT_EQ(sockets_.sent, "REQUEST" + std::to_string(c.size) + image);
    EXPECT_EQ(result.outcome, UpgradeOutcome::kCompleted);
    EXPECT_EQ(result.bytes_sent, c.size);
    EXPECT_EQ(view_.last_progress, c.size);
  }
  EXPECT_EQ(sockets_.connected_to, (Endpoint{0xC0A80114, 7000}));  // 192.168.1.20
  EXPECT_FALSE(sockets_.connect_timeout.has_value());
  EXPECT_FALSE(sockets_.receive_timeout.has_value());
}

// The image comes off the disk in blocks of 64 KiB, each given to the observer, read whole,
// before its chunks go out; the socket is handed the image in file order, one send per chunk,
// every chunk 4096 bytes but the last. The observer's verdict comes after the last chunk, before
// the orderly end; a refusal is a file error that resets the connection instead.
class BlockObserver final : public ImageObserver {
 public:
  explicit BlockObserver(Journal& journal) : journal_(journal) {}
  void ImageOpened(const FileIdentity& image) override {
    journal_.push_back("opened " + std::to_string(image.size));
    identity = image;
  }
  void BlockRead(std::uint64_t offset, std::span<const char> block) override {
    journal_.push_back("block " + std::to_string(offset) + "+" + std::to_string(block.size()));
    blocks.append(block.data(), block.size());
  }
  std::optional<std::string> CheckSent() override {
    journal_.push_back("check");
    return refusal;
  }
  FileIdentity identity;
  std::string blocks;
  std::optional<std::string> refusal;

 private:
  Journal& journal_;
};

TEST_F(ScriptedUpgrade, ObserverSeesEachBlockBeforeItsChunksAndJudgesBeforeTheEnd) {
  BlockObserver observer(journal_);
  const std::string image = testing::ImageBytes(2 * 64 * 1024 + 5000);
  path_ = dir_.Write("image.bin", image);
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "accepted");
    journal_.clear();
    sockets_.sent.clear();
    observer.blocks.clear();
    observer.refusal =
        refused ? std::optional<std::string>("the bytes sent are not the approved image")
                : std::nullopt;
    UpgradeRequest request = Request();
    request.observer = &observer;

    const auto result = RunUpgrade(request, sockets_, view_);

    EXPECT_EQ(sockets_.sent, "REQUEST136072" + image);
    EXPECT_EQ(observer.blocks, image);
    EXPECT_EQ(observer.identity, FirmwareFile(path_).Identity());
    Journal seen;
    for (const auto& entry : journal_) {
      if (!entry.starts_with("send 4096")) seen.push_back(entry);
    }
    const Journal after_reply(std::find(seen.begin(), seen.end(), Log(text::kReady)) + 1,
                              seen.end());
    Journal expected{"opened 136072", "send 6", Log(text::kTransferring), "block 0+65536",
                     "block 65536+65536", "block 131072+5000", "send 904", "check"};
    if (refused) {
      expected.insert(expected.end(), {Message(text::kFileException), "reset"});
    } else {
      expected.insert(expected.end(), {"finish", Log(text::kTransferComplete), "close"});
    }
    expected.insert(expected.end(), {"blank", "empty", "enable"});
    EXPECT_EQ(after_reply, expected);
    EXPECT_EQ(std::count(journal_.begin(), journal_.end(), "send 4096"), 33);
    EXPECT_EQ(result.outcome, refused ? UpgradeOutcome::kFileError : UpgradeOutcome::kCompleted);
    EXPECT_EQ(result.file_error, refused ? "the bytes sent are not the approved image" : "");
  }
}

// A stall limit counts what the instrument acknowledged: an image that finds no room and no new
// acknowledgement for the limit is a network failure of the data step, ended with a reset.
TEST_F(ScriptedUpgrade, StallLimitEndsAStalledImageWithAReset) {
  path_ = dir_.Write("image.bin", testing::ImageBytes(20000));
  UpgradeRequest request = Request();
  request.stall_timeout = std::chrono::seconds(30);
  sockets_.on_send = [](std::size_t call, std::span<const char> data) {
    return call < 3 ? SocketResult<std::size_t>{data.size()}
                    : SocketResult<std::size_t>{0, SocketError::kWouldBlock};
  };
  sockets_.on_await_room = [] { return false; };
  // The request, the size and 3000 of the 4096 image bytes handed over are acknowledged.
  sockets_.on_look = [](std::size_t) { return ConnectionLook{.acknowledged = 7 + 5 + 3000}; };

  const auto result = RunUpgrade(request, sockets_, view_);

  EXPECT_EQ(result.outcome, UpgradeOutcome::kNetworkFailure);
  EXPECT_EQ(result.bytes_sent, 3000u);  // acknowledged, not merely handed over
  EXPECT_GE(sockets_.time.elapsed(), std::chrono::seconds(30));
  EXPECT_LT(sockets_.time.elapsed(), std::chrono::seconds(31));
  EXPECT_EQ(Journal(journal_.end() - 3, journal_.end()),
            (Journal{Message("Connection dropped because of a network failure or instrument went "
                             "down without notice"),
                     "reset", "enable"}));
}

// Every byte handed over is not yet every byte taken: when the instrument's side does not
// acknowledge the image, the upgrade is a network failure of the data step, and the inputs stay.
TEST_F(ScriptedUpgrade, UnacknowledgedImageIsANetworkFailure) {
  const struct {
    ConnectionLook look;
    SocketError shutdown_error;
    std::string message;
  } cases[] = {
      {{.stage = ConnectionLook::Stage::kClosed, .error = SocketError::kConnectionReset},
       SocketError::kNone,
       "Connection reset by the instrument"},
      // A reset that came before our end of the stream could be sent is still the reset.
      {{.stage = ConnectionLook::Stage::kClosed, .error = SocketError::kConnectionReset},
       SocketError::kUnrecognised,
       "Connection reset by the instrument"},
      {{.stage = ConnectionLook::Stage::kEndSent, .acknowledged = 5011},
       SocketError::kNone,
       "Connection dropped because of a network failure or instrument went down without notice"},
      {{}, SocketError::kUnrecognised, "Error in sending the firmware data!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    journal_.clear();
    sockets_.on_look = [&c](std::size_t) { return c.look; };
    sockets_.shutdown_error = c.shutdown_error;
    path_ = dir_.Write("image.bin", testing::ImageBytes(5000));
    UpgradeRequest request = Request();
    request.finish_timeout = std::chrono::milliseconds(100);

    const auto result = RunUpgrade(request, sockets_, view_);

    EXPECT_EQ(result.outcome, UpgradeOutcome::kNetworkFailure);
    const auto finish = std::find(journal_.begin(), journal_.end(), "finish");
    ASSERT_NE(finish, journal_.end());
    EXPECT_EQ(Journal(finish, journal_.end()),
              (Journal{"finish", Message(c.message), "reset", "enable"}));
    EXPECT_NO_THROW(FirmwareFile{path_});  // let go of on the way
  }
}

// After the last byte the finish has a limit of its own: the image's stall limit does not end
// it, and its absence does not make the finish wait for ever.
TEST_F(ScriptedUpgrade, FinishAfterTheLastByteHasItsOwnLimit) {
  using std::chrono::seconds;
  const struct {
    Timeout stall, finish;
  } cases[] = {{std::nullopt, seconds(60)}, {seconds(1), seconds(60)}, {seconds(60), seconds(5)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.finish->count());
    journal_.clear();
    testing::ScriptedSockets sockets(journal_);
    sockets.on_look = [](std::size_t) {
      return ConnectionLook{.stage = ConnectionLook::Stage::kEndSent, .acknowledged = 12};
    };
    path_ = dir_.Write("image.bin", testing::ImageBytes(150 * 1024));
    UpgradeRequest request{path_, 0xC0A80114};
    request.time = &sockets.time;
    request.stall_timeout = c.stall;
    request.finish_timeout = c.finish;

    const auto result = RunUpgrade(request, sockets, view_);

    EXPECT_EQ(result.outcome, UpgradeOutcome::kNetworkFailure);
    EXPECT_EQ(result.bytes_sent, 0u);  // not a byte of the image acknowledged
    EXPECT_GE(sockets.time.elapsed(), *c.finish);
    EXPECT_LT(sockets.time.elapsed(), *c.finish + seconds(1));
    EXPECT_EQ(Journal(journal_.end() - 3, journal_.end()),
              (Journal{Message("Connection dropped because of a network failure or instrument "
                               "went down without notice"),
                       "reset", "enable"}));
  }
}

TEST_F(ScriptedUpgrade, FinishesEveryPartialSendBeforeTheNextStep) {
  sockets_.on_send = [](std::size_t, std::span<const char> data) {
    return SocketResult<std::size_t>{std::min<std::size_t>(data.size(), 3)};
  };
  const std::string image = testing::ImageBytes(5000);

  EXPECT_EQ(Run(image).outcome, UpgradeOutcome::kCompleted);

  EXPECT_EQ(sockets_.sent, "REQUEST5000" + image);
  // The request goes out as 7, 4 and 1 bytes; only then does the receive come.
  const Journal request_part(journal_.begin() + 5, journal_.begin() + 10);
  EXPECT_EQ(request_part,
            (Journal{Log(text::kConnected), "send 7", "send 4", "send 1", "receive 100"}));
}

TEST_F(ScriptedUpgrade, RefusedReplyLogsNotReadyAndKeepsTheInputs) {
  sockets_.reply = "READY\r\n";

  const auto result = Run("image");

  Journal expected = UntilReady();
  expected.back() = Log(text::kNotReady);
  expected.insert(expected.end(), {"enable", "close"});
  EXPECT_EQ(journal_, expected);
  EXPECT_EQ(result.outcome, UpgradeOutcome::kNotReady);
  EXPECT_EQ(sockets_.sent, "REQUEST");
}

// Once connected and before anything is sent, the request's check is asked with what the neighbour
// table holds for the instrument: accepted, the upgrade goes on; refused, the connection is reset
// with nothing sent and no message, and the inputs stay.
TEST_F(ScriptedUpgrade, PeerIsCheckedAfterConnectingAndBeforeTheRequest) {
  const std::string image = "image";
  sockets_.peer_hardware = {std::nullopt, PeerHardwareAddress::Missing::kIncomplete};
  for (const bool accepted : {true, false}) {
    SCOPED_TRACE(accepted ? "accepted" : "refused");
    journal_.clear();
    sockets_.sent.clear();
    std::optional<PeerHardwareAddress> asked;
    UpgradeRequest request{dir_.Write("image.bin", image), 0xC0A80114};
    request.accept_peer = [&](const PeerHardwareAddress& found) {
      asked = found;
      journal_.push_back("check");
      return accepted;
    };

    const auto result = RunUpgrade(request, sockets_, view_);

    Journal expected = UntilReady();
    expected.insert(expected.begin() + 6, {"look up peer", "check"});
    if (accepted) {
      EXPECT_EQ(Journal(journal_.begin(), journal_.begin() + 11), expected);
      EXPECT_EQ(result.outcome, UpgradeOutcome::kCompleted);
      EXPECT_EQ(sockets_.sent, "REQUEST5" + image);
    } else {
      expected.resize(8);
      expected.insert(expected.end(), {"reset", "enable"});
      EXPECT_EQ(journal_, expected);
      EXPECT_EQ(result.outcome, UpgradeOutcome::kNotIntended);
      EXPECT_EQ(sockets_.sent, "");
      EXPECT_EQ(result.bytes_sent, 0u);
    }
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->address, std::nullopt);
    EXPECT_EQ(asked->missing, PeerHardwareAddress::Missing::kIncomplete);
  }
}

// What a front end learns of the image as it goes out: which version of the file it is (the
// observer), before anything is announced; the size as soon as it is announced; then the count so
// far after each chunk, once the chunk is in the connection's hands.
TEST(ImageProgress, IdentityThenSizeThenEachChunkAfterItsSend) {
  class ImageView final : public UpgradeView {
   public:
    explicit ImageView(Journal& journal) : journal_(journal) {}
    void AppendLog(std::string_view) override {}
    void EnableUpgrade(bool) override {}
    void BlankAddress() override {}
    void EmptyPath() override {}
    void ShowMessage(std::string_view) override {}
    void TransferProgress(std::uint64_t sent, std::uint64_t total) override {
      journal_.push_back("progress " + std::to_string(sent) + " of " + std::to_string(total));
    }

   private:
    Journal& journal_;
  };
  testing::TempDir dir;
  const auto path = dir.Write("image.bin", testing::ImageBytes(5000));
  Journal journal;
  testing::ScriptedSockets sockets(journal);
  ImageView view(journal);
  BlockObserver observer(journal);
  UpgradeRequest request{path, 0x7F000001};
  request.observer = &observer;

  RunUpgrade(request, sockets, view);

  const Journal after_reply(std::find(journal.begin(), journal.end(), "receive 100") + 1,
                            journal.end());
  EXPECT_EQ(after_reply,
            (Journal{"opened 5000", "send 4", "progress 0 of 5000", "block 0+5000", "send 4096",
                     "progress 4096 of 5000", "send 904", "progress 5000 of 5000", "check",
                     "finish", "close"}));
  EXPECT_EQ(observer.identity, FirmwareFile(path).Identity());
}

TEST_F(ScriptedUpgrade, NetworkFailureShowsItsMessageThenClosesAndKeepsTheInputs) {
  sockets_.connect_error = SocketError::kConnectionRefused;

  const auto result = Run("image");

  EXPECT_EQ(
      journal_,
      (Journal{"disable", "create", Log(text::kSocketCreated), Log(text::kConnecting), "connect",
               Message("connection refused by the remote host!"), "reset", "enable"}));
  EXPECT_EQ(result.outcome, UpgradeOutcome::kNetworkFailure);
}

TEST_F(ScriptedUpgrade, FailedDataSendReleasesTheFileForTheNextAttempt) {
  sockets_.on_send = [](std::size_t call, std::span<const char> data) {
    return call < 3 ? SocketResult<std::size_t>{data.size()}
                    : SocketResult<std::size_t>{0, SocketError::kConnectionReset};
  };

  const auto result = Run(testing::ImageBytes(20000));

  EXPECT_EQ(result.outcome, UpgradeOutcome::kNetworkFailure);
  EXPECT_EQ(result.bytes_sent, 4096u);
  EXPECT_EQ(sockets_.closes, 1);
  EXPECT_EQ(journal_.back(), "enable");
  EXPECT_NO_THROW(FirmwareFile{path_});  // not left locked by the failed upgrade
}

// Where a failure is injected: the socket call of one step fails with one condition.
struct FailureCase {
  UpgradeStep step;
  SocketError error;
  std::string_view message;
};

class FailureMessages : public ScriptedUpgrade,
                        public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureMessages, ShowTheMessageOfTheStepsTable) {
  const auto& c = GetParam();
  auto fail_send_call = [this, &c](std::size_t failing) {
    sockets_.on_send = [failing, error = c.error](std::size_t call, std::span<const char> data) {
      return call == failing ? SocketResult<std::size_t>{0, error}
                             : SocketResult<std::size_t>{data.size()};
    };
  };
  switch (c.step) {
    case UpgradeStep::kCreateSocket:
      sockets_.create_error = c.error;
      break;
    case UpgradeStep::kConnect:
      sockets_.connect_error = c.error;
      break;
    case UpgradeStep::kSendRequest:
      fail_send_call(0);
      break;
    case UpgradeStep::kReceiveReply:
      sockets_.receive_error = c.error;
      break;
    case UpgradeStep::kSendSize:
      fail_send_call(1);
      break;
    case UpgradeStep::kSendData:
      fail_send_call(2);
      break;
  }

  const auto result = Run(testing::ImageBytes(100));

  EXPECT_EQ(result.outcome, UpgradeOutcome::kNetworkFailure);
  const bool created = c.step != UpgradeStep::kCreateSocket;
  // Once there is a socket, it ends with a reset: an instrument that stopped reading learns at
  // once.
  const Journal ending = created ? Journal{Message(c.message), "reset", "enable"}
                                 : Journal{Message(c.message), "enable"};
  ASSERT_GE(journal_.size(), ending.size());
  EXPECT_EQ(Journal(journal_.end() - static_cast<std::ptrdiff_t>(ending.size()), journal_.end()),
            ending);
  EXPECT_EQ(sockets_.closes, created ? 1 : 0);
  for (const auto& entry : journal_) {
    EXPECT_NE(entry, "blank");
    EXPECT_NE(entry, "empty");
  }
}

constexpr auto kOther = SocketError::kUnrecognised;
using enum SocketError;
using enum UpgradeStep;

INSTANTIATE_TEST_SUITE_P(
    CreateSocket, FailureMessages,
    ::testing::Values(
        FailureCase{kCreateSocket, kNoMoreDescriptors, "No more socket descriptors available!"},
        FailureCase{kCreateSocket, kNetworkDown, "Network subsystem failed!"},
        FailureCase{kCreateSocket, kNoBufferSpace,
                    "No buffer is space available. Socket cannot be created!"},
        FailureCase{kCreateSocket, kOther, "Error in creating the SOCKET!"},
        FailureCase{kCreateSocket, kConnectionRefused, "Error in creating the SOCKET!"}));

INSTANTIATE_TEST_SUITE_P(
    Connect, FailureMessages,
    ::testing::Values(
        FailureCase{kConnect, kAddressNotAvailable, "address not available!"},
        FailureCase{kConnect, kNetworkUnreachable, "Network is not reachable!"},
        FailureCase{kConnect, kConnectionReset, "Connection reset!"},
        FailureCase{kConnect, kTimedOut,
                    "Time out - remote system is down or upgrade task is not running !"},
        FailureCase{kConnect, kConnectionRefused, "connection refused by the remote host!"},
        FailureCase{kConnect, kHostDown, "Instrument is down!"},
        FailureCase{kConnect, kHostUnreachable, "Instrument is not reachable!"},
        FailureCase{kConnect, kOther, "Error in connecting to the Instrument!"},
        FailureCase{kConnect, kNetworkDown, "Error in connecting to the Instrument!"}));

// The three sends share six messages and differ only in their fallback.
std::vector<FailureCase> SendCases(UpgradeStep step, std::string_view fallback) {
  return {
      {step, kNetworkDown, "Network subsystem has failed!"},
      {step, kNetworkReset, "Connection broken (keep-alive activity detected a failure)"},
      {step, kConnectionAborted, "Connection terminated due to time-out or other failure"},
      {step, kConnectionReset, "Connection reset by the instrument"},
      {step, kTimedOut,
       "Connection dropped because of a network failure or instrument went down without notice"},
      {step, kHostUnreachable, "Instrument is not reachable at this time!"},
      {step, kOther, fallback},
      {step, kConnectionRefused, fallback},
  };
}

INSTANTIATE_TEST_SUITE_P(SendRequest, FailureMessages,
                         ::testing::ValuesIn(SendCases(kSendRequest,
                                                       "Error in sending the request!")));
INSTANTIATE_TEST_SUITE_P(
    SendSize, FailureMessages,
    ::testing::ValuesIn(SendCases(kSendSize, "Error in sending the firmware file size!")));
INSTANTIATE_TEST_SUITE_P(SendData, FailureMessages,
                         ::testing::ValuesIn(SendCases(kSendData,
                                                       "Error in sending the firmware data!")));

INSTANTIATE_TEST_SUITE_P(
    ReceiveReply, FailureMessages,
    ::testing::Values(
        FailureCase{kReceiveReply, kNetworkDown, "Network subsystem has failed!"},
        FailureCase{kReceiveReply, kNetworkReset,
                    "Connection broken (keep-alive activity detected a failure)"},
        FailureCase{kReceiveReply, kConnectionAborted,
                    "Connection terminated due to time-out or other failure"},
        FailureCase{kReceiveReply, kConnectionReset, "Connection reset by the instrument"},
        FailureCase{kReceiveReply, kTimedOut,
                    "Connection dropped because of a network failure or instrument failed to "
                    "respond"},
        FailureCase{kReceiveReply, kHostUnreachable,
                    "Error in receiving the reply for the request!"},
        FailureCase{kReceiveReply, kOther, "Error in receiving the reply for the request!"}));

}  // namespace
}  // namespace tolvane
