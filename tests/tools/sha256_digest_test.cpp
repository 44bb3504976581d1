// The image hash tolvane-cli reports: libgcrypt's SHA-256 and GMAC against published vectors,
// the hash taken once per version of the image by a reader of its own, and each transfer's check
// that it sent the bytes hashed.
#include "digest/sha256_digest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/image_hashes.h"
#include "digest/keyed_tag.h"
#include "engine/firmware_file.h"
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

// GMAC over AES-128 as published (the GCM test case with nothing to encrypt: the tag of no
// bytes under the zero key and nonce) and as another implementation of GCM computes it for a
// message given in pieces; a tag matches only the very bytes of the same key.
TEST(KeyedTag, GmacOfTheBytesUnderTheKey) {
  const KeyedTag::Key zero{};
  KeyedTag::Key counting{};
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  const auto hex = [](const KeyedTag::Tag& tag) {
    std::string text;
    for (const auto byte : tag) {
      text += "0123456789abcdef"[byte >> 4];
      text += "0123456789abcdef"[byte & 0xf];
    }
    return text;
  };
  KeyedTag empty(zero);
  EXPECT_EQ(hex(empty.Finish()), "58e2fccefa7e3061367f1d57a4e7455a");
  KeyedTag abc(zero);
  abc.Update(std::string_view("abc"));
  EXPECT_EQ(hex(abc.Finish()), "258281014dcf7bc2eac3be27cc039fb4");
  EXPECT_EQ(hex(abc.Finish()), "58e2fccefa7e3061367f1d57a4e7455a");  // started over

  const std::string million(1'000'000, 'a');
  KeyedTag pieces(counting);
  for (std::size_t at = 0; at < million.size(); at += 4093) {
    pieces.Update(std::string_view(million).substr(at, 4093));
  }
  const KeyedTag::Tag tag = pieces.Finish();
  EXPECT_EQ(hex(tag), "c443240e9533aedfb7eec2fe6334bbf3");

  KeyedTag same(counting);
  same.Update(million);
  EXPECT_TRUE(same.Matches(tag));
  std::string changed = million;
  changed[500'000] = 'b';
  KeyedTag other_bytes(counting);
  other_bytes.Update(changed);
  EXPECT_FALSE(other_bytes.Matches(tag));
  KeyedTag other_key(zero);
  other_key.Update(million);
  EXPECT_FALSE(other_key.Matches(tag));
  EXPECT_NE(KeyedTag::NewKey(), KeyedTag::NewKey());
}

// A transfer's side, as the worker does it: opens the image, tells the check which version it
// is, hands it every block it read (or, with `sent_instead`, other bytes of the same length) and
// asks whether the bytes may end complete.
struct Checked {
  std::optional<std::string> refusal;
  ImageHashes::Hash hash;
};

Checked SendAndCheck(ImageHashes& hashes, const std::string& path, bool approved = false,
                     std::optional<std::string> sent_instead = std::nullopt) {
  ImageHashes::SentImageCheck check(hashes, approved);
  FirmwareFile image(path, FileSharing::kReadersOnly);
  check.ImageOpened(image.Identity());
  std::string bytes(image.Length(), '\0');
  EXPECT_EQ(image.Read(bytes), bytes.size());
  if (sent_instead) bytes = *sent_instead;
  for (std::size_t at = 0; at < bytes.size(); at += 256 * 1024) {
    check.BlockRead(at, std::string_view(bytes).substr(at, 256 * 1024));
  }
  auto refusal = check.CheckSent();
  return {std::move(refusal), check.hash()};
}

// The SHA-256 of each version, read by the hasher itself, whatever the image's size; a transfer
// that sent those very bytes names it.
TEST(ImageHashes, Sha256OfTheVersionNamedByItsTransfers) {
  testing::TempDir dir;
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{1 << 20}, std::size_t{3 << 20} + 17}) {
    SCOPED_TRACE(size);
    const std::string bytes = testing::ImageBytes(size);
    const auto path = dir.Write("image.bin", bytes);
    ImageHashes hashes(path);
    const FileIdentity version =
        hashes.Start(std::make_unique<FirmwareFile>(path, FileSharing::kReadersOnly));
    EXPECT_EQ(hashes.Wait(version).sha256, Sha256Hex(bytes));
    const Checked checked = SendAndCheck(hashes, path);
    EXPECT_EQ(checked.refusal, std::nullopt);
    EXPECT_EQ(checked.hash.sha256, Sha256Hex(bytes));
    EXPECT_EQ(hashes.versions(), 1u);
  }
}

// Bytes sent that are not the ones hashed never end complete, with or without an approved hash;
// the check says which.
TEST(ImageHashes, OtherBytesSentAreRefused) {
  testing::TempDir dir;
  const std::string bytes = testing::ImageBytes(3 * 256 * 1024 + 5);
  const auto path = dir.Write("image.bin", bytes);
  ImageHashes hashes(path);
  std::string mixture = bytes;
  mixture[600'000] ^= 1;
  EXPECT_EQ(SendAndCheck(hashes, path, false, mixture).refusal,
            "the firmware file changed while it was sent");
  EXPECT_EQ(SendAndCheck(hashes, path, true, mixture).refusal,
            "the bytes sent are not the approved image");
  EXPECT_EQ(SendAndCheck(hashes, path, true).refusal, std::nullopt);
}

// One hash per version of the file: its transfers all name it, and a new version has its own.
TEST(ImageHashes, OneHashPerVersionOfTheFile) {
  testing::TempDir dir;
  const std::string first = testing::ImageBytes(300'000);
  const auto path = dir.Write("image.bin", first);
  ImageHashes hashes(path);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(SendAndCheck(hashes, path).hash.sha256, Sha256Hex(first));
  EXPECT_EQ(hashes.versions(), 1u);

  const std::string second = testing::ImageBytes(300'001);
  dir.Write("image.bin", second);
  EXPECT_EQ(SendAndCheck(hashes, path).hash.sha256, Sha256Hex(second));
  EXPECT_EQ(hashes.versions(), 2u);
}

// A version the hasher cannot read as it was (gone before its turn) has no known hash, and says
// why; its transfer, whose own checks of the file held, is not refused for it.
TEST(ImageHashes, VersionThatCannotBeReadHasNoHash) {
  testing::TempDir dir;
  const auto path = dir.Write("image.bin", testing::ImageBytes(5000));
  ImageHashes hashes(path);
  ImageHashes::SentImageCheck check(hashes, false);
  {
    FirmwareFile image(path, FileSharing::kReadersOnly);
    FileIdentity gone = image.Identity();
    gone.modified -= 1;  // a version that is no longer there
    check.ImageOpened(gone);
  }
  EXPECT_EQ(check.CheckSent(), std::nullopt);
  EXPECT_EQ(check.hash().sha256, std::nullopt);
  EXPECT_EQ(check.hash().unknown_because, "the firmware file changed before it was hashed");
}

// A run that ends while a large version is still being hashed ends at once.
TEST(ImageHashes, UnfinishedHashEndsWithTheRun) {
  testing::TempDir dir;
  const auto path = dir.Write("image.bin", testing::ImageBytes(64 << 20));
  {
    ImageHashes hashes(path);
    hashes.Start(std::make_unique<FirmwareFile>(path, FileSharing::kReadersOnly));
  }
  EXPECT_NO_THROW(FirmwareFile(path, FileSharing::kExclusive));  // nobody holds it any more
}

}  // namespace
}  // namespace tolvane
