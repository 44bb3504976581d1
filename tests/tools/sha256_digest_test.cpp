// The image hash tolvane-cli reports, by the platform's crypto, against the published vectors.
#include "digest/sha256_digest.h"

#include <gtest/gtest.h>

#include <string>

#include "cli/image_hasher.h"

namespace tolvane {
namespace {

constexpr const char* kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kMillionAsDigest =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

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

// The same digest from the thread that hashes behind the sender, however the image is cut.
TEST(ImageHasher, GivesTheDigestOfEverythingAdded) {
  const std::string message(1'000'000, 'a');
  for (const std::size_t chunk : {1u, 4096u, 100'000u, 1'000'000u}) {
    SCOPED_TRACE(chunk);
    ImageHasher hasher;
    for (std::size_t at = 0; at < message.size(); at += chunk) {
      hasher.Add(std::string_view(message).substr(at, chunk));
    }
    EXPECT_EQ(hasher.Finish(), kMillionAsDigest);
  }
  EXPECT_EQ(ImageHasher().Finish(), kEmptyDigest);
  // An attempt that ends early drops its hasher unfinished; that must end its thread.
  ImageHasher dropped;
  dropped.Add(message);
}

}  // namespace
}  // namespace tolvane
