// The firmware file going wrong after the input checks passed: every case ends by showing "File
// exception error!", closing everything and emptying the inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "engine/firmware_file.h"
#include "engine/upgrade_command.h"
#include "engine/upgrade_worker.h"
#include "tests/support/operator_texts.h"
#include "tests/support/platform_files.h"
#include "tests/support/recording_view.h"
#include "tests/support/scripted_sockets.h"
#include "tests/support/temp_files.h"

namespace tolvane {
namespace {

namespace text = testing::text;

using testing::Journal;
using testing::Log;
using testing::Message;

class FileTrouble : public ::testing::Test {
 protected:
  // Runs the checks first, as the Upgrade command would, then the worker.
  // `checked`: the version of the image checked before the upgrade, if any.
  UpgradeResult Upgrade(const std::string& path,
                        std::optional<FileIdentity> checked = std::nullopt) {
    EXPECT_EQ(CheckUpgradeInputs(path, ParseDottedAddress("10.0.0.1")), std::nullopt);
    before_worker_();
    UpgradeRequest request{path, 0x0A000001};
    request.checked_image = checked;
    return RunUpgrade(request, sockets_, view_);
  }

  // Before the size was announced the instrument has nothing to mistake, and the connection ends
  // in order; after it, with a reset, so that the instrument never takes part of an image.
  void ExpectFileErrorEnding(const UpgradeResult& result, bool announced = false) {
    EXPECT_EQ(result.outcome, UpgradeOutcome::kFileError);
    EXPECT_EQ(sockets_.closes, 1);
    const Journal ending{Message(text::kFileException), announced ? "reset" : "close", "blank",
                         "empty", "enable"};
    ASSERT_GE(journal_.size(), ending.size());
    EXPECT_EQ(Journal(journal_.end() - 5, journal_.end()), ending);
  }

  testing::TempDir dir_;
  std::function<void()> before_worker_ = [] {};
  Journal journal_;
  testing::ScriptedSockets sockets_{journal_};
  testing::RecordingView view_{journal_};
};

TEST_F(FileTrouble, FileRemovedAfterTheChecks) {
  const auto path = dir_.Write("image.bin", "firmware");
  before_worker_ = [&] { std::filesystem::remove(path); };

  ExpectFileErrorEnding(Upgrade(path));
  EXPECT_EQ(sockets_.sent, "REQUEST");  // no size was announced
}

// The version that was checked is the version that goes out: a file written again, replaced or
// given back its old times after the check is another version, refused before its size goes out.
TEST_F(FileTrouble, OnlyTheCheckedVersionGoesOut) {
  const std::string image = testing::ImageBytes(6000);
  const auto path = dir_.Write("image.bin", image);
  const FileIdentity checked = FirmwareFile(path).Identity();
  const auto old_time = std::filesystem::last_write_time(path);
  // The system stamps changes with a coarse clock: a change within the check's tick would carry
  // its very time. Real changes come later; here the test waits for the clock to move on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (FirmwareFile(dir_.Write("probe.bin", "")).Identity().changed <= checked.changed) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the change time stands still";
    std::this_thread::yield();
  }

  EXPECT_EQ(Upgrade(path, checked).outcome, UpgradeOutcome::kCompleted);
  EXPECT_EQ(sockets_.sent, "REQUEST6000" + image);

  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"written again, same size, same time",
       [&] {
         dir_.Write("image.bin", testing::ImageBytes(5999) + "!");
         std::filesystem::last_write_time(path, old_time);
       }},
      {"replaced by a copy",
       [&] {
         const auto copy = dir_.Write("copy.bin", image);
         std::filesystem::rename(copy, path);
       }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    journal_.clear();
    sockets_.closes = 0;
    sockets_.sent.clear();
    before_worker_ = change;
    ExpectFileErrorEnding(Upgrade(path, checked));
    EXPECT_EQ(sockets_.sent, "REQUEST");
  }
}

TEST_F(FileTrouble, FileLockedByAnotherHolder) {
  const auto path = dir_.Write("image.bin", "firmware");
  const testing::OtherHolder holder(path);

  ExpectFileErrorEnding(Upgrade(path));
  EXPECT_EQ(sockets_.sent, "REQUEST");
}

// Where in the worker's calls the image is held, as another program sees it: "image held" once
// nobody else may even read it, "image free" once anybody may hold it again.
class ImageWatch {
 public:
  ImageWatch(std::string path, Journal& journal) : path_(std::move(path)), journal_(journal) {}
  void Look() {
    const auto admitted = testing::AdmittedBeside(path_);
    const bool held = !admitted.shared_reader && !admitted.sole_holder;
    if (held != held_) journal_.push_back(held ? "image held" : "image free");
    held_ = held;
  }

 private:
  std::string path_;
  Journal& journal_;
  bool held_ = false;
};

TEST(ImageHold, HeldAloneAndLetGoWhereEachEndingSays) {
  testing::TempDir dir;
  const std::string reset = Message(text::kResetByInstrument);
  const struct {
    const char* name;
    std::optional<std::size_t> failing_send;  // counted from 0: the request, the size, a chunk
    bool shrinks;                             // the image loses half its bytes after the size
    Journal after_ready;
  } cases[] = {
      {"completed",
       std::nullopt,
       false,
       {"image held", "send 5", Log(text::kTransferring), "send 4096", "send 4096", "send 1808",
        "finish", Log(text::kTransferComplete), "image free", "close", "blank", "empty", "enable"}},
      {"size not sent", 1, false, {"image held", "send 5", reset, "image free", "reset", "enable"}},
      {"chunk not sent",
       2,
       false,
       {"image held", "send 5", Log(text::kTransferring), "send 4096", reset, "image free", "reset",
        "enable"}},
      {"image ends early",
       std::nullopt,
       true,
       {"image held", "send 5", Log(text::kTransferring), Message(text::kFileException),
        "image free", "reset", "blank", "empty", "enable"}},
  };
  for (const auto& c : cases) {
    if (c.shrinks && testing::kFilesHaveShareModes) continue;  // nobody may shrink it there
    SCOPED_TRACE(c.name);
    const auto path = dir.Write("image.bin", testing::ImageBytes(10000));
    Journal journal;
    testing::ScriptedSockets sockets(journal);
    testing::RecordingView view(journal);
    ImageWatch watch(path, journal);
    view.before_each = sockets.before_each = [&watch] { watch.Look(); };
    sockets.on_send = [&c, &path](std::size_t call, std::span<const char> data) {
      if (c.shrinks && call == 1) std::filesystem::resize_file(path, 5000);
      return call == c.failing_send ? SocketResult<std::size_t>{0, SocketError::kConnectionReset}
                                    : SocketResult<std::size_t>{data.size()};
    };

    RunUpgrade({path, 0x0A000001}, sockets, view);

    const auto ready = std::find(journal.begin(), journal.end(), Log(text::kReady));
    ASSERT_NE(ready, journal.end());
    EXPECT_EQ(Journal(ready + 1, journal.end()), c.after_ready);
  }
}

TEST_F(FileTrouble, NotARegularFile) {
  // A FIFO among them must not make the open wait for a writer.
  for (const auto& path : testing::IrregularPaths(dir_)) {
    SCOPED_TRACE(path);
    journal_.clear();
    sockets_.closes = 0;
    sockets_.sent.clear();
    ExpectFileErrorEnding(Upgrade(path));
    EXPECT_EQ(sockets_.sent, "REQUEST");
  }
}

// A file cut short is another version of it: nothing of that version goes out.
TEST_F(FileTrouble, FileThatShrinksDuringTheTransfer) {
  const auto path = dir_.Write("image.bin", testing::ImageBytes(10000));
  std::error_code resize_error;
  sockets_.on_send = [&](std::size_t call, std::span<const char> data) {
    if (call == 1) std::filesystem::resize_file(path, 5000, resize_error);  // after the size
    return SocketResult<std::size_t>{data.size()};
  };

  const auto result = Upgrade(path);

  if (testing::kFilesHaveShareModes) {  // nobody may change the file while the upgrade holds it
    EXPECT_TRUE(resize_error);
    EXPECT_EQ(result.outcome, UpgradeOutcome::kCompleted);
    EXPECT_EQ(sockets_.sent, "REQUEST10000" + testing::ImageBytes(10000));
    return;
  }
  ASSERT_FALSE(resize_error);
  ExpectFileErrorEnding(result, true);
  EXPECT_EQ(result.bytes_sent, 0u);
  EXPECT_EQ(sockets_.sent, "REQUEST10000");
}

// The image rewritten in place while it is sent, its size kept (zeros at an offset already sent and
// at one not yet sent): the instrument must not take a mixture of two versions for a whole image,
// so the upgrade fails as a file error, whether the change shows at the next block's read or only
// once the last chunk is out. The blocks read before the change went out whole.
struct RewriteCase {
  const char* name;
  std::size_t during_send;  // counted from 0: the request, the size, then the chunks
  std::uint64_t sent;       // the image bytes that went out before the change was seen
};

class ImageRewritten : public FileTrouble, public ::testing::WithParamInterface<RewriteCase> {};

TEST_P(ImageRewritten, IsAFileErrorAndNeverComplete) {
  if (testing::kFilesHaveShareModes)
    GTEST_SKIP() << "nobody may write to the image while it is sent";
  const std::string image = testing::ImageBytes(3 * 256 * 1024 + 100);
  const auto path = dir_.Write("image.bin", image);
  // Its time an hour back, so that a coarse clock cannot leave the rewrite's time where it was.
  std::filesystem::last_write_time(path,
                                   std::filesystem::last_write_time(path) - std::chrono::hours(1));
  bool rewritten = false;
  sockets_.on_send = [&](std::size_t call, std::span<const char> data) {
    if (call == GetParam().during_send) {
      std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
      const std::string zeros(1000, '\0');
      file.seekp(1000);
      file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
      file.seekp(600'000);
      file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
      rewritten = file.good();
    }
    return SocketResult<std::size_t>{data.size()};
  };

  const auto result = Upgrade(path);

  ASSERT_TRUE(rewritten);
  ExpectFileErrorEnding(result, true);
  EXPECT_EQ(result.bytes_sent, GetParam().sent);
  EXPECT_TRUE(sockets_.sent == "REQUEST786532" + image.substr(0, GetParam().sent));
  EXPECT_EQ(std::count(journal_.begin(), journal_.end(), Log(text::kTransferComplete)), 0);
  EXPECT_EQ(std::count(journal_.begin(), journal_.end(), "finish"), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ImageRewritten,
                         ::testing::Values(RewriteCase{"DuringTheFirstBlock", 2, 64 * 1024},
                                           RewriteCase{"DuringTheLastChunk", 2 + 192,
                                                       3 * 256 * 1024 + 100}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// Bytes appended while the image goes out are never sent; where anybody may append them, the file
// changed under the transfer, which fails it.
TEST_F(FileTrouble, BytesBeyondTheAnnouncedLengthAreNeverSent) {
  const auto image = testing::ImageBytes(6000);
  const auto path = dir_.Write("image.bin", image);
  bool appended = false;
  sockets_.on_send = [&](std::size_t call, std::span<const char> data) {
    if (call == 2) appended = (std::ofstream(path, std::ios::app) << "appended later").good();
    return SocketResult<std::size_t>{data.size()};
  };

  const auto result = Upgrade(path);

  EXPECT_EQ(sockets_.sent, "REQUEST6000" + image);
  EXPECT_EQ(appended, !testing::kFilesHaveShareModes);
  if (appended) {
    ExpectFileErrorEnding(result, true);
  } else {
    EXPECT_EQ(result.outcome, UpgradeOutcome::kCompleted);
  }
}

}  // namespace
}  // namespace tolvane
