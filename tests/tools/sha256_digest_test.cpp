// The image hash tolvane-cli reports: libgcrypt's SHA-256 against the published vectors, and
// the hash taken once per version of the image from the blocks its senders read.
#include "digest/sha256_digest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "cli/image_hashes.h"
#include "engine/firmware_file.h"
#include "engine/upgrade_view.h"
#include "tests/support/platform_files.h"
#include "tests/support/sha256_hex.h"
#include "tests/support/temp_files.h"

namespace tolvane {
namespace {

using testing::Sha256Hex;

constexpr const char* kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kMillionAsDigest =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

// libgcrypt's SHA-256, and the tests' own hash that checks what both programs say.
TEST(Sha256Digest, PublishedVectors) {
  struct Vector {
    std::string message;
    const char* digest;
  };
  const Vector vectors[] = {
      {"", kEmptyDigest},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), kMillionAsDigest},
  };
  for (const auto& vector : vectors) {
    SCOPED_TRACE(vector.message.size());
    Sha256Digest digest;
    digest.Update(vector.message);
    EXPECT_EQ(digest.Finish(), vector.digest);
    EXPECT_EQ(testing::Sha256Hex(vector.message), vector.digest);
  }
}

// As the image goes out: in chunks of the protocol's size and a short last one.
TEST(Sha256Digest, ChunksGiveTheDigestOfTheWhole) {
  const std::string message(1'000'000, 'a');
  Sha256Digest digest;
  for (std::size_t at = 0; at < message.size(); at += 4096) {
    digest.Update(std::string_view(message).substr(at, 4096));
  }
  EXPECT_EQ(digest.Finish(), kMillionAsDigest);
}

TEST(Sha256Digest, StartsOverAfterFinish) {
  Sha256Digest digest;
  digest.Update("abc");
  digest.Finish();
  EXPECT_EQ(digest.Finish(), kEmptyDigest);
}

// A sender's side of one transfer, as the worker does it: opens the image, reads it in blocks into
// the buffer the hash lends or its own, hands each block over, and asks for the hash at the end
// unless it stops at `stop_at`.
ImageHashes::Transfer::Digest SendAndHash(ImageHashes& hashes, const std::string& path,
                                          std::optional<std::uint64_t> stop_at = std::nullopt) {
  ImageHashes::Transfer transfer;
  std::uint64_t size = 0;
  {
    FirmwareFile image(path, FileSharing::kReadersOnly);
    transfer = hashes.Begin(image.Identity());
    size = image.Length();
    std::vector<char> own(kImageBlockSize);
    for (std::uint64_t offset = 0; offset < size && offset != stop_at;) {
      const auto wanted =
          static_cast<std::size_t>(std::min<std::uint64_t>(kImageBlockSize, size - offset));
      std::span<char> block = transfer.BlockBuffer(offset, wanted);
      if (block.empty()) block = std::span<char>(own).first(wanted);
      EXPECT_EQ(image.Read(block), wanted);
      transfer.BlockRead(offset, block);
      offset += wanted;
    }
  }
  if (stop_at) return {std::nullopt, "stopped"};
  return transfer.Finish();
}

// The digest of the very bytes the sender read, its blocks going round the ring: the file is not
// read again (here it is gone by the time the hash is asked for).
TEST(ImageHashes, DigestOfTheBlocksThatWereSent) {
  testing::TempDir dir;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kImageBlockSize,
                                 kImageBlockSize * ImageHashes::kRingBlocks * 2 + 17}) {
    SCOPED_TRACE(size);
    const std::string bytes = testing::ImageBytes(size);
    const auto path = dir.Write("image.bin", bytes);
    ImageHashes hashes(path);
    FirmwareFile image(path, FileSharing::kReadersOnly);
    ImageHashes::Transfer transfer = hashes.Begin(image.Identity());
    for (std::uint64_t offset = 0; offset < size; offset += kImageBlockSize) {
      const auto wanted = std::min<std::size_t>(kImageBlockSize, size - offset);
      const std::span<char> block = transfer.BlockBuffer(offset, wanted);
      ASSERT_EQ(block.size(), wanted);
      ASSERT_EQ(image.Read(block), wanted);
      transfer.BlockRead(offset, block);
    }
    image.Close();
    std::filesystem::remove(path);
    const auto digest = transfer.Finish();
    EXPECT_EQ(digest.sha256, Sha256Hex(bytes));
    EXPECT_EQ(digest.unknown_because, "");
  }
}

// With many instruments and one image, the image is hashed once; a new version of the file, and
// only that, is hashed again.
TEST(ImageHashes, OneHashPerVersionOfTheFile) {
  testing::TempDir dir;
  const std::string bytes = testing::ImageBytes(3 * kImageBlockSize + 5);
  const auto path = dir.Write("image.bin", bytes);
  ImageHashes hashes(path);
  std::vector<std::thread> fleet;
  std::vector<std::optional<std::string>> digests(8);
  for (auto& digest : digests)
    fleet.emplace_back([&] { digest = SendAndHash(hashes, path).sha256; });
  for (auto& sender : fleet) sender.join();
  for (const auto& digest : digests) EXPECT_EQ(digest, Sha256Hex(bytes));
  EXPECT_EQ(SendAndHash(hashes, path).sha256, Sha256Hex(bytes));
  EXPECT_EQ(hashes.versions(), 1u);

  dir.Write("image.bin", "abc");
  EXPECT_EQ(SendAndHash(hashes, path).sha256,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hashes.versions(), 2u);
}

// The transfer that fed the hash ends early. A later transfer that passes the point where it
// stopped goes on with the hash; one that was ahead and has sent everything reads the file again,
// and when the file cannot be had any more, the hash is unknown, with the reason, and nothing
// waits.
TEST(ImageHashes, FeederThatEndsEarly) {
  testing::TempDir dir;
  const std::string bytes = testing::ImageBytes(5 * kImageBlockSize);
  const auto path = dir.Write("image.bin", bytes);
  {
    ImageHashes hashes(path);
    SendAndHash(hashes, path, 2 * kImageBlockSize);
    EXPECT_EQ(SendAndHash(hashes, path).sha256, Sha256Hex(bytes));
  }
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "file removed" : "file still there");
    ImageHashes hashes(path);
    FirmwareFile image(path, FileSharing::kReadersOnly);
    ImageHashes::Transfer ahead = hashes.Begin(image.Identity());
    EXPECT_TRUE(ahead.BlockBuffer(kImageBlockSize, kImageBlockSize).empty());  // not its turn
    SendAndHash(hashes, path, 2 * kImageBlockSize);
    image.Close();
    if (removed) std::filesystem::remove(path);
    const auto digest = ahead.Finish();
    if (removed) {
      EXPECT_EQ(digest.sha256, std::nullopt);
      EXPECT_TRUE(digest.unknown_because.starts_with("the firmware file could not be read again: "))
          << digest.unknown_because;
      continue;
    }
    EXPECT_EQ(digest.sha256, Sha256Hex(bytes));
  }
}

// A transfer that ends early leaves its hash unfinished, a block still lent; the run still ends.
TEST(ImageHashes, UnfinishedHashEndsWithTheRun) {
  testing::TempDir dir;
  const auto path = dir.Write("image.bin", testing::ImageBytes(3 * kImageBlockSize));
  ImageHashes hashes(path);
  SendAndHash(hashes, path, kImageBlockSize);
  FirmwareFile image(path, FileSharing::kReadersOnly);
  ImageHashes::Transfer transfer = hashes.Begin(image.Identity());
  EXPECT_FALSE(transfer.BlockBuffer(kImageBlockSize, kImageBlockSize).empty());
}

}  // namespace
}  // namespace tolvane
