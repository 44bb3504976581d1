// The Upgrade command's six checks, in order, and the dotted-address reading behind the command
// line's address arguments.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "engine/upgrade_command.h"
#include "tests/support/operator_texts.h"
#include "tests/support/platform_files.h"
#include "tests/support/temp_files.h"

namespace tolvane {
namespace {

namespace text = testing::text;

// Each check meets inputs that would also fail the checks after it, so that two checks swapped
// or one left out shows.
TEST(InputChecks, StopAtTheFirstFailureInOrder) {
  testing::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);  // others may look in
  const auto image = dir.Write("image.bin", "firmware");
  const auto secret = dir.Write("secret.bin", "firmware");
  std::filesystem::permissions(secret, std::filesystem::perms::owner_write);
  const auto folder = dir.path() + "/folder";
  std::filesystem::create_directory(folder);
  const auto missing = dir.path() + "/missing.bin";

  const struct {
    std::string path;
    std::string address;
    std::optional<std::string_view> message;
  } cases[] = {
      {"", "", text::kNothingEntered},
      {"", "...", text::kNothingEntered},
      {"", "10.0.0.1", text::kPathNotEntered},
      {"", "10.0.0", text::kPathNotEntered},
      {image, "", text::kAddressNotEntered},
      {missing, "",
       text::kAddressNotEntered},  // the address is asked for before the file is looked at
      {" ", "10.0.0.1", text::kFileMissing},  // a lone blank is a path, just not an existing one
      {missing, "10.0.0.1", text::kFileMissing},
      {missing, "10.0.0", text::kFileMissing},  // the file is checked before the address
      {image, "10.0.0", text::kAddressNotProper},
      {image, "10..0.1", text::kAddressNotProper},
      {image, "127.0.1.000000000040", text::kAddressNotProper},  // more digits than a field holds
      {image, "10.0.0.1", std::nullopt},
      {image, "0.0.0.0", std::nullopt},      // four fields typed, even if all zero
      {image, "010.000.0.1", std::nullopt},  // three digits a field, zeros included
      {folder, "10.0.0.1", std::nullopt},    // a folder fails later, when the worker opens it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckUpgradeInputs(c.path, ParseDottedAddress(c.address)), c.message)
        << '"' << c.path << "\" \"" << c.address << '"';
  }
  // A file only its owner may read: refused where the check looks at rights, before the address
  // is; on Windows the check asks only whether the path exists, and the open fails later instead.
  for (const char* address : {"10.0.0.1", "10.0.0"}) {
    const std::optional<std::string_view> unreadable =
        testing::kReadCheckSeesPermissions      ? std::optional(text::kFileNotReadable)
        : std::string_view(address) == "10.0.0" ? std::optional(text::kAddressNotProper)
                                                : std::nullopt;
    EXPECT_EQ(testing::CheckUpgradeInputsAsOtherUser(secret, ParseDottedAddress(address)),
              unreadable)
        << address;
  }
  EXPECT_EQ(testing::CheckUpgradeInputsAsOtherUser(image, ParseDottedAddress("10.0.0.1")),
            std::nullopt);
}

TEST(DottedAddress, ReadsAsTheAddressControlWouldHoldIt) {
  const struct {
    std::string text;
    bool blank;
    int filled;
    std::uint32_t value;
  } cases[] = {
      {"", true, 0, 0},
      {"...", true, 0, 0},
      {"192.168.1.20", false, 4, 0xC0A80114},
      {"0.0.0.0", false, 4, 0},
      {"255.255.255.255", false, 4, 0xFFFFFFFF},
      {"010.1.2.3", false, 4, 0x0A010203},
      {"000.001.099.255", false, 4, 0x000163FF},
      {"1..3.4", false, 3, 0x01000304},
      {".2..", false, 1, 0x00020000},
      // Anything an address control could not hold counts as not proper.
      {"1.2.3", false, 0, 0},
      {"1.2.3.4.5", false, 0, 0},
      {"1.2.3.4.", false, 0, 0},
      {"256.1.1.1", false, 0, 0},
      {"1.2.3.99999999999", false, 0, 0},
      {"127.0.1.000000000040", false, 0, 0},  // the control holds three digits a field
      {"0001.2.3.4", false, 0, 0},
      {" 1.2.3.4", false, 0, 0},
      {"1.2.3.4 ", false, 0, 0},
      {"a.b.c.d", false, 0, 0},
      {"-1.2.3.4", false, 0, 0},
      {"localhost", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto entry = ParseDottedAddress(c.text);
    EXPECT_EQ(entry.blank, c.blank);
    EXPECT_EQ(entry.filled_fields, c.filled);
    EXPECT_EQ(entry.value, c.value);
  }
  EXPECT_EQ(FormatDottedAddress(0xC0A80114), "192.168.1.20");
  EXPECT_EQ(FormatDottedAddress(0), "0.0.0.0");
}

TEST(WorkerThread, RunsTheWorkWithoutTheCallerWaiting) {
  std::promise<std::thread::id> ran;
  auto done = ran.get_future();
  ASSERT_TRUE(StartWorkerThread([&ran] { ran.set_value(std::this_thread::get_id()); }));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(done.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace tolvane
