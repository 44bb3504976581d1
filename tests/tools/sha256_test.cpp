// The hash the simulated instrument reports, against the published test vectors.
#include "instrument/sha256.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tolvane {
namespace {

// One-shot hash of a whole string, the reference that the piece-by-piece test below compares
// against; it can stand as a reference only because the published vectors pass through this same
// path.
std::string HashOf(const std::string& bytes) {
  Sha256 hash;
  hash.Update(bytes);
  return Sha256::Hex(hash.Finish());
}

// The vectors cover the empty message, one short block, a 56-byte message whose padding spills
// into a second block, a 112-byte message and a million bytes of 'a'.
TEST(Sha256, PublishedVectors) {
  struct Vector {
    std::string message;
    const char* digest;
  };
  const Vector vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
       "lmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& vector : vectors) {
    // The trace names a vector by its length alone, because the million-byte message would be
    // unreadable as a trace.
    SCOPED_TRACE(vector.message.size());
    EXPECT_EQ(HashOf(vector.message), vector.digest);
  }
}

// However the bytes are cut into updates, around every block boundary, the digest is the same.
TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  // A fixed seed makes every run hash the same bytes, so a failure can be reproduced.
  std::mt19937 random(7);
  std::string message(1000, '\0');
  for (char& byte : message) byte = static_cast<char>(random());
  // Standard SHA-256 padding needs one 0x80 byte and an 8-byte length: 55 bytes still fit one
  // block (55+1+8=64), while 56 do not; 63, 64 and 65 sit around the block edge, and 119 and 128
  // do the same for the second block.
  for (const std::size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 128u, 1000u}) {
    const std::string whole = message.substr(0, length);
    // Pieces of 1 and 3 bytes keep a partial block buffered across updates, 64 matches the block,
    // and 63 and 65 straddle it; substr clamps its count, so the last piece is simply shorter.
    for (const std::size_t piece : {1u, 3u, 63u, 64u, 65u}) {
      SCOPED_TRACE(testing::Message() << length << " in pieces of " << piece);
      Sha256 hash;
      for (std::size_t at = 0; at < length; at += piece) {
        hash.Update(std::string_view(whole).substr(at, piece));
      }
      EXPECT_EQ(Sha256::Hex(hash.Finish()), HashOf(whole));
    }
  }
}

TEST(Sha256, ProcessorInstructionsAgreeWithThePlainCode) {
  // A null result means no accelerated compressor is available on this processor, and the test is
  // skipped rather than failed.
  const auto accelerated = sha256_detail::AcceleratedCompressor();
  if (accelerated == nullptr) GTEST_SKIP() << "this processor has no SHA instructions";
  std::mt19937 random(11);
  std::vector<std::uint8_t> blocks(64 * 257);
  for (auto& byte : blocks) byte = static_cast<std::uint8_t>(random());
  for (const std::size_t count : {1u, 2u, 257u}) {
    // Both copies start from the same arbitrary state rather than the standard initial one, so the
    // comparison shows that the two compressors carry state alike from block to block.
    std::uint32_t plain[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::uint32_t fast[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The counts of 1, 2 and 257 blocks run over the same random buffer of 257 blocks: a single
    // block, chaining between two, and a long run.
    sha256_detail::CompressPortable(plain, blocks.data(), count);
    accelerated(fast, blocks.data(), count);
    EXPECT_TRUE(std::equal(plain, plain + 8, fast)) << count << " blocks";
  }
}

}  // namespace
}  // namespace tolvane
