// This platform's file layer on real files: whole images read back exactly, anything that is not
// a regular file refused at open, and the image held exclusively while it is read.
#include "engine/firmware_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/protocol.h"
#include "tests/support/temp_files.h"

namespace tolvane {
namespace {

using testing::ImageBytes;
using testing::TempDir;

#ifdef _WIN32
constexpr bool kShareModes = true;
constexpr const char* kDevice = "NUL";
#else
constexpr bool kShareModes = false;  // only another lock keeps the file from us, not an open
constexpr const char* kDevice = "/dev/null";
#endif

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
  for (const std::string& path : {dir.path() + "/missing.bin", dir.path(), std::string(kDevice)}) {
    EXPECT_THROW(FirmwareFile{path}, FileError) << path;
  }
}

TEST(FirmwareFileTest, PathChecksSeeFoldersAsExistingAndReadable) {
  TempDir dir;
  const std::string file = dir.Write("image.bin", "x");
  EXPECT_TRUE(PathExists(file) && PathReadable(file));
  EXPECT_TRUE(PathExists(dir.path()) && PathReadable(dir.path()));
  EXPECT_FALSE(PathExists(dir.path() + "/missing.bin") ||
               PathReadable(dir.path() + "/missing.bin"));
}

TEST(FirmwareFileTest, HeldExclusivelyUntilClosed) {
  TempDir dir;
  const std::string path = dir.Write("image.bin", ImageBytes(10));
  FirmwareFile first(path);
  EXPECT_THROW(FirmwareFile{path}, FileError);
  EXPECT_EQ(std::ifstream(path).is_open(),
            !kShareModes);  // other openers: refused with share modes
  first.Close();
  // Neither the failed open nor the closed one leaves the file locked.
  EXPECT_NO_THROW(FirmwareFile{path}.Close());
  EXPECT_TRUE(PathExists(path) && PathReadable(path));
}

TEST(FirmwareFileTest, FileOpenInAnotherProgramFailsOnlyWithShareModes) {
  TempDir dir;
  const std::string path = dir.Write("image.bin", ImageBytes(10));
  std::ifstream elsewhere(path, std::ios::binary);
  ASSERT_TRUE(elsewhere.is_open());
  if (kShareModes) {
    EXPECT_THROW(FirmwareFile{path}, FileError);
  } else {
    EXPECT_NO_THROW(FirmwareFile{path});
  }
}

}  // namespace
}  // namespace tolvane
