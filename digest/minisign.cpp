/*
 * Reads minisign public key and signature files into fixed-size byte arrays, refusing anything
 * else with a message in `error`, and checks their signatures with libgcrypt's Ed25519. Each file
 * is split by Lines, its base64 lines are decoded by DecodeBase64, and the decoded bytes are
 * sliced by CopyBytes once their lengths have been checked. SignedFile takes the signed file
 * through Update calls, hashing it with BLAKE2b-512 or holding it whole. Verify then checks the
 * file's signature first and the signature over the signature and trusted comment second. The
 * Signature a SignedFile is built with must outlive it, since only a reference is kept.
 */
#include "digest/minisign.h"

#include <gcrypt.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "digest/crypto_library.h"

namespace tolvane::minisign {
namespace {

// Each decoded base64 line starts with two algorithm bytes: keys and legacy signatures carry the
// same pair, and prehashed signatures carry another.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kKeyAlgorithm = "Ed";
constexpr std::string_view kLegacyAlgorithm = "Ed";
constexpr std::string_view kPrehashedAlgorithm = "ED";

// minisign's limit for a trusted comment line, its prefix included.
constexpr std::size_t kLongestTrustedLine = 8192;

// The lines of `text` without their line ends (LF or CR LF); blank lines at the end are dropped.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // A last line without a line end is kept whole, since find gives npos and substr takes the
    // rest; "a\r\nb\n\n" gives "a", "b" and an empty line, which is dropped below.
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end == text.npos ? text.size() : end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Gives -1 for '=' as well, so padding found anywhere but the end fails the decode.
int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with its padding, as minisign writes it; none for anything else: another
// character, a missing or misplaced '=', or bits set beyond the last byte.
std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  // Only trailing '=' are taken off, and every digit before them must be in the alphabet.
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  const std::string_view digits = text.substr(0, text.size() - padding);
  std::string bytes;
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (const char c : digits) {
    const int digit = Base64Digit(c);
    if (digit < 0) return std::nullopt;
    // Each digit adds 6 bits, and a byte is taken off the top once 8 are there: "QQ==" gives 16
    // and 16, which is 12 bits, one byte 65 and 4 bits left over.
    bits = (bits << 6) | static_cast<std::uint32_t>(digit);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      bytes += static_cast<char>((bits >> bit_count) & 0xff);
    }
  }
  // The leftover bits must be zero: in "QQ==" they are 1040 & 15 = 0, while "QR==" leaves 1041 &
  // 15 = 1 and is refused.
  if ((bits & ((1u << bit_count) - 1)) != 0) return std::nullopt;
  return bytes;
}

// Copies exactly N bytes without a bounds check, so callers check the decoded length first.
template <std::size_t N>
void CopyBytes(std::string_view from, std::array<unsigned char, N>& to) {
  std::copy_n(from.begin(), N, to.begin());
}

// A libgcrypt S-expression, released once done with.
class Sexp {
 public:
  Sexp() = default;
  Sexp(const Sexp&) = delete;
  Sexp& operator=(const Sexp&) = delete;
  // Releases what gcry_sexp_build stored through out(); copying is deleted, so only one owner
  // releases each S-expression.
  ~Sexp() { gcry_sexp_release(sexp_); }
  gcry_sexp_t* out() { return &sexp_; }
  gcry_sexp_t get() const { return sexp_; }

 private:
  gcry_sexp_t sexp_ = nullptr;
};

// Any libgcrypt error becomes std::runtime_error, so a failed build ends verification by throwing
// rather than by a false verdict.
void Expect(gcry_error_t error) {
  if (error != 0) throw std::runtime_error(std::string("libgcrypt: ") + gcry_strerror(error));
}

// Whether `signature` is Ed25519's signature of `message` by `key` (RFC 8032, as minisign makes).
bool Ed25519Verifies(const PublicKey& key, const SignatureBytes& signature,
                     std::span<const unsigned char> message) {
  Sexp public_key, signature_value, data;
  Expect(gcry_sexp_build(public_key.out(), nullptr,
                         "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                         static_cast<int>(key.key.size()), key.key.data()));
  // The 64 signature bytes are split into Ed25519's R (the first 32) and S (the last 32).
  Expect(gcry_sexp_build(signature_value.out(), nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32,
                         signature.data(), 32, signature.data() + 32));
  Expect(gcry_sexp_build(data.out(), nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                         static_cast<int>(message.size()), message.data()));
  // Only a zero result counts, so a wrong signature and any other failure of the check both give
  // false.
  return gcry_pk_verify(signature_value.get(), data.get(), public_key.get()) == 0;
}

// A view over the same bytes, valid only as long as the storage of `text`.
std::span<const unsigned char> AsBytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace

std::optional<PublicKey> ReadPublicKey(std::string_view text, std::string& error) {
  const auto lines = Lines(text);
  // The line count is taken after trailing blank lines are dropped, so a final newline or empty
  // lines after the key are accepted.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    error = "not an \"untrusted comment: \" line and a key line";
    return std::nullopt;
  }
  const auto bytes = DecodeBase64(lines[1]);
  PublicKey key;
  // 2 algorithm bytes, 8 of key id and 32 of key make 42 bytes, and the length is checked before
  // CopyBytes reads without bounds.
  if (!bytes || bytes->size() != kKeyAlgorithm.size() + key.id.size() + key.key.size()) {
    error = "the key line is not a minisign public key in base64";
    return std::nullopt;
  }
  if (!bytes->starts_with(kKeyAlgorithm)) {
    error = "not an Ed25519 key";
    return std::nullopt;
  }
  std::string_view rest(*bytes);
  rest.remove_prefix(kKeyAlgorithm.size());
  CopyBytes(rest, key.id);
  CopyBytes(rest.substr(key.id.size()), key.key);
  return key;
}

std::optional<Signature> ReadSignature(std::string_view text, std::string& error) {
  const auto lines = Lines(text);
  if (lines.size() != 4) {
    error = "not the four lines of a minisign signature";
    return std::nullopt;
  }
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    error = "no \"untrusted comment: \" line first";
    return std::nullopt;
  }
  Signature signature;
  const auto bytes = DecodeBase64(lines[1]);
  // 2 algorithm bytes, 8 of key id and 64 of signature make 74 bytes.
  if (!bytes || bytes->size() != 2 + signature.key_id.size() + signature.signature.size()) {
    error = "the second line is not a minisign signature in base64";
    return std::nullopt;
  }
  const std::string_view algorithm = std::string_view(*bytes).substr(0, 2);
  if (algorithm != kPrehashedAlgorithm && algorithm != kLegacyAlgorithm) {
    error = "not an Ed25519 signature";
    return std::nullopt;
  }
  // Decides whether SignedFile hashes the file or holds it whole.
  signature.prehashed = algorithm == kPrehashedAlgorithm;
  CopyBytes(std::string_view(*bytes).substr(2), signature.key_id);
  CopyBytes(std::string_view(*bytes).substr(2 + signature.key_id.size()), signature.signature);
  // The limit includes the prefix, so a line of 8192 characters or more is refused.
  if (!lines[2].starts_with(kTrustedPrefix) || lines[2].size() >= kLongestTrustedLine) {
    error = "no \"trusted comment: \" line third";
    return std::nullopt;
  }
  // Copied into the Signature's own string, so the result does not depend on `text`.
  signature.trusted_comment = lines[2].substr(kTrustedPrefix.size());
  const auto comment_bytes = DecodeBase64(lines[3]);
  if (!comment_bytes || comment_bytes->size() != signature.comment_signature.size()) {
    error = "the fourth line is not a signature in base64";
    return std::nullopt;
  }
  CopyBytes(*comment_bytes, signature.comment_signature);
  return signature;
}

std::string KeyIdText(const KeyId& id) {
  std::uint64_t number = 0;
  // Byte 0 is the lowest: bytes 01 02 00 00 00 00 00 00 give 0x0201, shown as "201", with no
  // leading zeros.
  for (std::size_t i = id.size(); i-- > 0;) number = (number << 8) | id[i];
  // At most 16 hex digits for 64 bits, plus the terminating null.
  char text[17];
  std::snprintf(text, sizeof text, "%" PRIX64, number);
  return text;
}

// `hash` is opened only for prehashed signatures, while `whole` and too_large serve only legacy
// ones.
struct SignedFile::State {
  gcry_md_hd_t hash = nullptr;
  std::string whole;
  bool too_large = false;
  ~State() { gcry_md_close(hash); }
};

SignedFile::SignedFile(const Signature& signature)
    : signature_(signature), state_(std::make_unique<State>()) {
  // Runs before this object's first libgcrypt call.
  crypto::EnsureReady();
  if (signature.prehashed && gcry_md_open(&state_->hash, GCRY_MD_BLAKE2B_512, 0) != 0) {
    throw std::runtime_error("BLAKE2b-512 is not available");
  }
}

SignedFile::~SignedFile() = default;

void SignedFile::Update(std::span<const char> bytes) {
  if (signature_.prehashed) {
    gcry_md_write(state_->hash, bytes.data(), bytes.size());
  } else if (!state_->too_large) {
    // Once set, the flag stays and nothing more is kept: with 60000 bytes held, 2000 more make
    // 62000, which is over 61440, and they are dropped.
    state_->too_large = state_->whole.size() + bytes.size() > kLargestLegacyFile;
    if (!state_->too_large) state_->whole.append(bytes.data(), bytes.size());
  }
}

Verdict SignedFile::Verify(const PublicKey& key) {
  if (state_->too_large) return Verdict::kTooLarge;
  // A legacy signature covers the held bytes themselves; the prehashed branch replaces them with
  // the 64-byte BLAKE2b-512 digest.
  std::span<const unsigned char> message = AsBytes(state_->whole);
  if (signature_.prehashed) {
    const unsigned char* const digest = gcry_md_read(state_->hash, GCRY_MD_BLAKE2B_512);
    if (digest == nullptr) throw std::runtime_error("BLAKE2b-512 failed");
    message = {digest, 64};
  }
  // The file's signature is checked first, so a comment is judged only alongside a signature that
  // holds.
  if (!Ed25519Verifies(key, signature_.signature, message)) return Verdict::kSignatureFails;
  // The comment's signed message is the 64 signature bytes followed by the comment text.
  std::string signed_comment(signature_.signature.begin(), signature_.signature.end());
  signed_comment += signature_.trusted_comment;
  if (!Ed25519Verifies(key, signature_.comment_signature, AsBytes(signed_comment))) {
    return Verdict::kCommentFails;
  }
  return Verdict::kVerified;
}

}  // namespace tolvane::minisign
