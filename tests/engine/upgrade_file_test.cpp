// The firmware file going wrong after the input checks passed: every case ends by showing "File
// exception error!", closing everything and emptying the inputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/firmware_file.h"
#include "engine/messages.h"
#include "engine/upgrade_command.h"
#include "engine/upgrade_worker.h"
#include "tests/support/platform_files.h"
#include "tests/support/recording_view.h"
#include "tests/support/scripted_sockets.h"
#include "tests/support/temp_files.h"

namespace tolvane {
namespace {

using testing::Journal;

class FileTrouble : public ::testing::Test {
 protected:
  // Runs the checks first, as the Upgrade command would, then the worker.
  UpgradeResult Upgrade(const std::string& path) {
    EXPECT_EQ(CheckUpgradeInputs(path, ParseDottedAddress("10.0.0.1")), std::nullopt);
    before_worker_();
    return RunUpgrade({path, 0x0A000001}, sockets_, view_);
  }

  void ExpectFileErrorEnding(const UpgradeResult& result) {
    EXPECT_EQ(result.outcome, UpgradeOutcome::kFileError);
    EXPECT_EQ(result.ExitCode(), 0u);
    EXPECT_EQ(sockets_.closes, 1);
    const Journal ending{"message " + std::string(kFileExceptionError), "close", "blank", "empty",
                         "enable"};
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

TEST_F(FileTrouble, FileLockedByAnotherHolder) {
  const auto path = dir_.Write("image.bin", "firmware");
  const testing::OtherHolder holder(path);

  ExpectFileErrorEnding(Upgrade(path));
  EXPECT_EQ(sockets_.sent, "REQUEST");
}

TEST_F(FileTrouble, UpgradeHoldsTheFileExclusivelyWhileItRuns) {
  const auto path = dir_.Write("image.bin", testing::ImageBytes(10000));
  bool other_open_refused = false;
  sockets_.on_send = [&](std::size_t call, std::span<const char> data) {
    if (call == 2) {
      try {
        FirmwareFile second(path);
      } catch (const FileError&) {
        other_open_refused = true;
      }
    }
    return SocketResult<std::size_t>{data.size()};
  };

  EXPECT_EQ(Upgrade(path).outcome, UpgradeOutcome::kCompleted);
  EXPECT_TRUE(other_open_refused);
  EXPECT_NO_THROW(FirmwareFile{path});  // and lets go of it at the end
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
  ExpectFileErrorEnding(result);
  EXPECT_EQ(result.bytes_sent, 5000u);
  EXPECT_EQ(sockets_.sent, "REQUEST10000" + testing::ImageBytes(5000));
}

TEST_F(FileTrouble, BytesBeyondTheAnnouncedLengthAreNeverSent) {
  const auto image = testing::ImageBytes(6000);
  const auto path = dir_.Write("image.bin", image);
  sockets_.on_send = [&](std::size_t call, std::span<const char> data) {
    if (call == 1) std::ofstream(path, std::ios::app) << "appended later";
    return SocketResult<std::size_t>{data.size()};
  };

  const auto result = Upgrade(path);

  EXPECT_EQ(result.outcome, UpgradeOutcome::kCompleted);
  EXPECT_EQ(sockets_.sent, "REQUEST6000" + image);
}

}  // namespace
}  // namespace tolvane
