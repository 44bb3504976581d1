// This platform's file layer on real files: whole images read back exactly, anything that is not
// a regular file refused at open, and what other programs' opens mean on each platform.
#include "engine/firmware_file.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/protocol.h"
#include "tests/support/platform_files.h"
#include "tests/support/temp_files.h"

namespace tolvane {
namespace {

using testing::ImageBytes;
using testing::kFilesHaveShareModes;
using testing::TempDir;

std::string ReadAll(FirmwareFile& file) {
  std::string contents;
  std::array<char, kChunkSize> chunk;
  while (const std::size_t got = file.Read(chunk)) contents.append(chunk.data(), got);
  return contents;
}

class FirmwareFileSizeTest : public ::testing::TestWithParam<std::size_t> {};

INSTANTIATE_TEST_SUITE_P(AroundTheChunkSize, FirmwareFileSizeTest,
                         ::testing::Values(0, 1, kChunkSize, kChunkSize + 1, 300'001));

TEST_P(FirmwareFileSizeTest, ReadsBackEveryByteAndTheLength) {
  TempDir dir;
  const std::string image = ImageBytes(GetParam());
  FirmwareFile file(dir.Write("image.bin", image));
  EXPECT_EQ(file.Length(), image.size());
  EXPECT_TRUE(ReadAll(file) == image);
  EXPECT_NO_THROW(file.Close());
}

TEST(FirmwareFileTest, LengthIsNotCutTo32Bits) {
  TempDir dir;
  const std::string path = dir.Write("large.bin", "");
  constexpr std::uintmax_t kLength = (std::uintmax_t{5} << 30) + 3;  // sparse where it can be
  std::filesystem::resize_file(path, kLength);
  EXPECT_EQ(FirmwareFile(path).Length(), kLength);
}

TEST(FirmwareFileTest, RefusesAllButAnExistingRegularFile) {
  TempDir dir;
  auto paths = testing::IrregularPaths(dir);
  paths.push_back(dir.path() + "/missing.bin");
  for (const auto& path : paths) EXPECT_THROW(FirmwareFile{path}, FileError) << path;
}

TEST(FirmwareFileTest, PathChecksSeeFoldersAsExistingAndReadable) {
  TempDir dir;
  const std::string file = dir.Write("image.bin", "x");
  EXPECT_TRUE(PathExists(file) && PathReadable(file));
  EXPECT_TRUE(PathExists(dir.path()) && PathReadable(dir.path()));
  EXPECT_FALSE(PathExists(dir.path() + "/missing.bin") ||
               PathReadable(dir.path() + "/missing.bin"));
}

// The window holds the image alone; the command line's workers share it with other readers.
TEST(FirmwareFileTest, HoldsTheImageAsItsSharingSays) {
  TempDir dir;
  const std::string path = dir.Write("image.bin", ImageBytes(10));
  const auto admitted = [&path] {
    const auto beside = testing::AdmittedBeside(path);
    return std::pair(beside.shared_reader, beside.sole_holder);
  };
  {
    FirmwareFile alone(path, FileSharing::kExclusive);
    EXPECT_EQ(admitted(), std::pair(false, false));
  }
  {
    FirmwareFile shared(path, FileSharing::kReadersOnly);
    EXPECT_EQ(admitted(), std::pair(true, false));
  }
  EXPECT_EQ(admitted(), std::pair(true, true));  // let go when closed
}

// With share modes any open keeps the other side out, both ways; without them only a lock does.
// (The exclusive hold itself is covered by the upgrade tests.)
TEST(FirmwareFileTest, PlainOpenersElsewhereCountOnlyWithShareModes) {
  TempDir dir;
  const std::string path = dir.Write("image.bin", ImageBytes(10));
  {
    FirmwareFile held(path);
    EXPECT_EQ(std::ifstream(path).is_open(), !kFilesHaveShareModes);
  }
  std::ifstream elsewhere(path, std::ios::binary);
  ASSERT_TRUE(elsewhere.is_open());
  if (kFilesHaveShareModes) {
    EXPECT_THROW(FirmwareFile{path}, FileError);
  } else {
    EXPECT_NO_THROW(FirmwareFile{path}.Close());
  }
}

}  // namespace
}  // namespace tolvane
