// minisign's key and signature files read strictly, and their signatures verified by libgcrypt,
// against key pairs and signatures that minisign itself made.
#include "digest/minisign.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_files.h"
#include "tests/tools/minisign_keys.h"

namespace tolvane {
namespace {

using minisign::Verdict;
using testing::ReadFile;

// Each test skips when minisign is unavailable; otherwise it starts with the key pairs "release"
// and "other" in a folder of its own.
class MinisignFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = testing::Minisign::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    key_path_ = minisign_.MakeKeyPair("release");
    minisign_.MakeKeyPair("other");
  }

  static minisign::PublicKey Key(const std::string& path) {
    std::string error;
    const auto key = minisign::ReadPublicKey(ReadFile(path), error);
    // A parse failure is a non-fatal failure, and a default key comes back, so the test goes on to
    // report its later checks rather than touch an empty optional.
    EXPECT_TRUE(key) << error;
    return key.value_or(minisign::PublicKey{});
  }

  static minisign::Signature SignatureIn(const std::string& path) {
    std::string error;
    const auto signature = minisign::ReadSignature(ReadFile(path), error);
    EXPECT_TRUE(signature) << error;
    return signature.value_or(minisign::Signature{});
  }

  // `bytes` given piece by piece, as an image is read.
  static Verdict Verify(const minisign::PublicKey& key, const minisign::Signature& signature,
                        const std::string& bytes) {
    minisign::SignedFile file(signature);
    // For example, 300000 bytes arrive as 73 pieces of 4096 and a last piece of 992. Empty bytes
    // mean Update is never called.
    for (std::size_t at = 0; at < bytes.size(); at += 4096) {
      file.Update(std::string_view(bytes).substr(at, 4096));
    }
    return file.Verify(key);
  }

  // dir_ must be declared before minisign_, which holds a reference to it, because members are
  // built in declaration order.
  testing::TempDir dir_;
  testing::Minisign minisign_{dir_};
  std::string key_path_;
};

TEST_F(MinisignFiles, BothFormsVerifyOnlyTheBytesAndCommentThatWereSigned) {
  const minisign::PublicKey key = Key(key_path_);
  // The id that ReadPublicKey parses must print the same as the hex minisign wrote in the key's
  // comment line.
  EXPECT_EQ(minisign::KeyIdText(key.id), minisign_.KeyId("release"));
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string bytes = testing::ImageBytes(legacy ? 50000 : 300000);
    dir_.Write("image.bin", bytes);
    const auto signature =
        SignatureIn(minisign_.Sign("image.bin", "release", "release 2.4\tline 4", legacy));
    EXPECT_EQ(signature.prehashed, !legacy);
    EXPECT_EQ(signature.key_id, key.id);
    EXPECT_EQ(signature.trusted_comment, "release 2.4\tline 4");

    EXPECT_EQ(Verify(key, signature, bytes), Verdict::kVerified);
    std::string changed = bytes;
    // This flips the lowest bit of the middle byte: a one-bit change inside the signed data.
    changed[bytes.size() / 2] ^= 1;
    EXPECT_EQ(Verify(key, signature, changed), Verdict::kSignatureFails);
    EXPECT_EQ(Verify(key, signature, bytes + "x"), Verdict::kSignatureFails);
    EXPECT_EQ(Verify(key, signature, bytes.substr(1)), Verdict::kSignatureFails);
    EXPECT_EQ(Verify(Key(dir_.path() + "/other.pub"), signature, bytes), Verdict::kSignatureFails);
    minisign::Signature recommented = signature;
    recommented.trusted_comment = "release 2.5\tline 4";
    // The bytes are untouched and only the trusted comment differs, so the verdict must name the
    // comment, not the signature.
    EXPECT_EQ(Verify(key, recommented, bytes), Verdict::kCommentFails);
  }
}

// What libgcrypt can take in one piece, and no more: a larger file is refused without being held.
TEST_F(MinisignFiles, LegacyFormUpToItsLimit) {
  const minisign::PublicKey key = Key(key_path_);
  // A file exactly at the limit verifies. One byte more is still signed by minisign, but Verify
  // answers kTooLarge.
  const std::string largest = testing::ImageBytes(minisign::kLargestLegacyFile);
  dir_.Write("largest.bin", largest);
  dir_.Write("over.bin", largest + "x");
  const auto largest_signature =
      SignatureIn(minisign_.Sign("largest.bin", "release", "limit", true));
  EXPECT_EQ(Verify(key, largest_signature, largest), Verdict::kVerified);
  const auto over_signature = SignatureIn(minisign_.Sign("over.bin", "release", "limit", true));
  EXPECT_EQ(Verify(key, over_signature, largest + "x"), Verdict::kTooLarge);
}

// Every other text is refused, with what is wrong; line ends of Windows and blank lines at the end
// are no fault.
TEST_F(MinisignFiles, AnythingButTheirFormsIsMalformed) {
  dir_.Write("image.bin", "fw");
  // This makes a default, prehashed signature of a two-byte file, whose four lines the cases below
  // take apart.
  const std::string text = ReadFile(minisign_.Sign("image.bin", "release", "release 2.4"));
  const std::string key_text = ReadFile(key_path_);
  std::vector<std::string> lines;
  // This splits the signature at each newline, so each line is kept without its line end.
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 4u) << text;
  const auto join = [](std::vector<std::string> parts) {
    std::string joined;
    for (const auto& part : parts) joined += part + "\n";
    return joined;
  };
  // The last digit before the padding carries two bits beyond the 74 bytes: one of them set.
  std::string padded = lines[1];
  // This is the character just before the single '=' of padding. 'A' becomes 'B', and any other
  // character has its low bit flipped.
  char& last = padded[padded.size() - 2];
  last = last == 'A' ? 'B' : static_cast<char>(last ^ 1);

  const std::string four_lines = "not the four lines of a minisign signature";
  const std::string not_signature = "the second line is not a minisign signature in base64";
  const struct {
    std::string text, error;
  } malformed[] = {
      {"", four_lines},
      {join({lines[0], lines[1], lines[2]}), four_lines},
      {text + "one more\n", four_lines},
      {join({"comment: x", lines[1], lines[2], lines[3]}), "no \"untrusted comment: \" line first"},
      {join({lines[0], lines[1] + " ", lines[2], lines[3]}), not_signature},
      {join({lines[0], lines[1].substr(0, lines[1].size() - 1), lines[2], lines[3]}),
       not_signature},
      {join({lines[0], "*" + lines[1].substr(1), lines[2], lines[3]}), not_signature},
      {join({lines[0], padded, lines[2], lines[3]}), not_signature},
      {join({lines[0], lines[1].substr(0, 96), lines[2], lines[3]}), not_signature},
      {join({lines[0], "Q" + lines[1].substr(1), lines[2], lines[3]}), "not an Ed25519 signature"},
      {join({lines[0], lines[1], "trusted comment:release", lines[3]}),
       "no \"trusted comment: \" line third"},
      {join({lines[0], lines[1], "trusted comment: " + std::string(8200, 'x'), lines[3]}),
       "no \"trusted comment: \" line third"},
      {join({lines[0], lines[1], lines[2], lines[3].substr(0, 84)}),
       "the fourth line is not a signature in base64"},
      {key_text, four_lines},
  };
  // Each case must be refused, and it must set exactly the expected error text.
  for (const auto& c : malformed) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_EQ(minisign::ReadSignature(c.text, error), std::nullopt);
    EXPECT_EQ(error, c.error);
  }
  std::string error;
  const auto windows = minisign::ReadSignature(
      lines[0] + "\r\n" + lines[1] + "\r\n" + lines[2] + "\r\n" + lines[3] + "\r\n\r\n\n", error);
  ASSERT_TRUE(windows) << error;
  EXPECT_EQ(windows->trusted_comment, "release 2.4");

  // This drops the public key's comment line, keeping the key line and its newline.
  const auto key_line = key_text.substr(key_text.find('\n') + 1);
  const struct {
    std::string text, error;
  } malformed_keys[] = {
      {key_line, "not an \"untrusted comment: \" line and a key line"},
      {text, "not an \"untrusted comment: \" line and a key line"},
      {"untrusted comment: k\n" + key_line.substr(4),
       "the key line is not a minisign public key in base64"},
      {"untrusted comment: k\nQ" + key_line.substr(1), "not an Ed25519 key"},
  };
  for (const auto& c : malformed_keys) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(minisign::ReadPublicKey(c.text, error), std::nullopt);
    EXPECT_EQ(error, c.error);
  }
  // An extra blank line at the end of a key file is accepted as well.
  EXPECT_TRUE(minisign::ReadPublicKey(key_text + "\n", error)) << error;
}

}  // namespace
}  // namespace tolvane
