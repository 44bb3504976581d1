// minisign's public keys and signatures: their files read strictly, and their Ed25519 signatures
// verified by libgcrypt, over the signed file (the legacy form, "Ed") or over its BLAKE2b-512
// (the prehashed form, "ED", minisign's default), and over the signature with its trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvane::minisign {

using KeyId = std::array<unsigned char, 8>;
using SignatureBytes = std::array<unsigned char, 64>;

struct PublicKey {
  KeyId id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  bool prehashed = true;  // of the file's BLAKE2b-512; false: of the file itself
  KeyId key_id{};
  SignatureBytes signature{};
  std::string trusted_comment;         // the text after "trusted comment: "
  SignatureBytes comment_signature{};  // of `signature` followed by `trusted_comment`
};

// The text of a public key file as minisign writes it: an "untrusted comment:" line, then the
// key in base64. None for anything else, with what is wrong in `error`.
std::optional<PublicKey> ReadPublicKey(std::string_view text, std::string& error);

// The text of a signature file as minisign writes it: an "untrusted comment:" line, the
// signature in base64, a "trusted comment: " line and the comment's signature in base64. None for
// anything else, with what is wrong in `error`.
std::optional<Signature> ReadSignature(std::string_view text, std::string& error);

// A key id as minisign shows it: its eight bytes as a little-endian number in upper-case hex.
std::string KeyIdText(const KeyId& id);

// The legacy form signs the whole file, which is then handed to libgcrypt in one S-expression,
// whose atoms take less than 64 KiB: larger legacy-signed files are refused (the prehashed form
// has no such limit).
inline constexpr std::uint64_t kLargestLegacyFile = 60 << 10;

enum class Verdict {
  kVerified,
  kSignatureFails,  // the signature is not the key's over these bytes
  kCommentFails,    // the trusted comment is not the one the key signed
  kTooLarge,        // a legacy signature of a file over kLargestLegacyFile
};

// The signed file, taken piece by piece as it is read once: hashed for a prehashed signature,
// held whole (up to kLargestLegacyFile) for a legacy one.
class SignedFile {
 public:
  // Throws std::runtime_error when libgcrypt offers no BLAKE2b-512.
  explicit SignedFile(const Signature& signature);
  SignedFile(const SignedFile&) = delete;
  SignedFile& operator=(const SignedFile&) = delete;
  ~SignedFile();

  void Update(std::span<const char> bytes);
  // Once every byte was given: whether `key` signed them with `signature`, and its trusted comment.
  Verdict Verify(const PublicKey& key);

 private:
  struct State;
  const Signature& signature_;
  std::unique_ptr<State> state_;
};

}  // namespace tolvane::minisign
