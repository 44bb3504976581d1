// The image hash tolvane-cli reports: the platform's crypto against the published vectors, and
// the hash taken once per version of the image behind its senders.
#include "digest/sha256_digest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/image_hashes.h"
#include "engine/firmware_file.h"
#include "tests/support/platform_files.h"
#include "tests/support/sha256_hex.h"
#include "tests/support/temp_files.h"

namespace tolvane {
namespace {

constexpr const char* kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kMillionAsDigest =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

// The platform's crypto, and the tests' own hash that checks what both programs say.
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

// A sender's side of one transfer: opens the image as the worker does, tells of each chunk as
// it would go out, and asks for the hash at the end.
std::optional<std::string> SendAndHash(ImageHashes& hashes, const std::string& path,
                                       std::size_t chunk = 4096) {
  FirmwareFile image(path, FileSharing::kReadersOnly);
  ImageHashes::Transfer transfer = hashes.Begin(image.Identity());
  const std::uint64_t size = image.Length();
  for (std::uint64_t sent = 0; sent < size;) {
    sent = std::min<std::uint64_t>(size, sent + chunk);
    transfer.Progress(sent);
  }
  return transfer.Finish().sha256;
}

// The digest of the file's bytes however the sender cuts them, from a thread that reads behind it.
TEST(ImageHashes, DigestOfTheImageWhateverTheChunks) {
  testing::TempDir dir;
  const auto path = dir.Write("image.bin", std::string(1'000'000, 'a'));
  for (const std::size_t chunk : {1u, 4096u, 100'000u, 1'000'000u}) {
    SCOPED_TRACE(chunk);
    ImageHashes hashes(path);
    EXPECT_EQ(SendAndHash(hashes, path, chunk), kMillionAsDigest);
  }
  const auto empty = dir.Write("empty.bin", "");
  ImageHashes hashes(empty);
  EXPECT_EQ(SendAndHash(hashes, empty), kEmptyDigest);
}

// With many instruments and one image, the image is hashed once; a new version of the file, and
// only that, is hashed again.
TEST(ImageHashes, OneHashPerVersionOfTheFile) {
  testing::TempDir dir;
  const auto path = dir.Write("image.bin", std::string(1'000'000, 'a'));
  ImageHashes hashes(path);
  std::vector<std::thread> fleet;
  std::vector<std::optional<std::string>> digests(8);
  for (auto& digest : digests) fleet.emplace_back([&] { digest = SendAndHash(hashes, path); });
  for (auto& sender : fleet) sender.join();
  for (const auto& digest : digests) EXPECT_EQ(digest, kMillionAsDigest);
  EXPECT_EQ(SendAndHash(hashes, path), kMillionAsDigest);
  EXPECT_EQ(hashes.versions(), 1u);

  dir.Write("image.bin", "abc");
  EXPECT_EQ(SendAndHash(hashes, path),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hashes.versions(), 2u);
}

// A file that changes while it is sent may have gone out as neither version: no hash is vouched
// for, and the next transfer hashes what the file holds then.
TEST(ImageHashes, FileChangedWhileSentHasNoHash) {
  if (testing::kFilesHaveShareModes) GTEST_SKIP() << "nobody may change the image while it is sent";
  testing::TempDir dir;
  const auto path = dir.Write("image.bin", std::string(1'000'000, 'a'));
  ImageHashes hashes(path);
  {
    FirmwareFile image(path, FileSharing::kReadersOnly);
    ImageHashes::Transfer transfer = hashes.Begin(image.Identity());
    transfer.Progress(500'000);
    // Written in place, its size kept; its time moves on (set here, so that no coarse clock
    // leaves it where it was).
    const auto modified = std::filesystem::last_write_time(path);
    std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << "b";
    std::filesystem::last_write_time(path, modified + std::chrono::seconds(1));
    transfer.Progress(1'000'000);
    const auto digest = transfer.Finish();
    EXPECT_EQ(digest.sha256, std::nullopt);
    EXPECT_EQ(digest.unknown_because, "the firmware file changed while it was sent");
  }
  std::string changed(1'000'000, 'a');
  changed[0] = 'b';
  Sha256Digest digest;
  digest.Update(changed);
  EXPECT_EQ(SendAndHash(hashes, path), digest.Finish());
  EXPECT_EQ(hashes.versions(), 2u);
}

// A transfer that ends early leaves its hash unfinished; the run still ends.
TEST(ImageHashes, UnfinishedHashEndsWithTheRun) {
  testing::TempDir dir;
  const auto path = dir.Write("image.bin", std::string(1'000'000, 'a'));
  ImageHashes hashes(path);
  FirmwareFile image(path, FileSharing::kReadersOnly);
  ImageHashes::Transfer transfer = hashes.Begin(image.Identity());
  transfer.Progress(300'000);
}

}  // namespace
}  // namespace tolvane
