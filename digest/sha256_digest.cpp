/*
 * Computes SHA-256 through libgcrypt. The constructor opens a hash handle that State closes, and
 * Update feeds it. Finish reads the 32-byte digest as lower-case hex and resets the handle, ready
 * for the next digest.
 */
#include "digest/sha256_digest.h"

#include <gcrypt.h>

#include <stdexcept>

#include "digest/crypto_library.h"

namespace tolvane {
namespace {

constexpr std::size_t kSha256Size = 32;

std::string HexText(const unsigned char* digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(kSha256Size * 2);
  for (std::size_t i = 0; i < kSha256Size; ++i) {
    // The high nibble comes first, so byte 0xa5 gives "a5".
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0xf];
  }
  return hex;
}

}  // namespace

struct Sha256Digest::State {
  gcry_md_hd_t handle = nullptr;
  ~State() { gcry_md_close(handle); }
};

Sha256Digest::Sha256Digest() : state_(std::make_unique<State>()) {
  crypto::EnsureReady();
  if (gcry_md_open(&state_->handle, GCRY_MD_SHA256, 0) != 0) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256Digest::~Sha256Digest() = default;

void Sha256Digest::Update(std::span<const char> bytes) {
  gcry_md_write(state_->handle, bytes.data(), bytes.size());
}

std::string Sha256Digest::Finish() {
  const unsigned char* const digest = gcry_md_read(state_->handle, GCRY_MD_SHA256);
  if (digest == nullptr) throw std::runtime_error("SHA-256 failed");
  std::string hex = HexText(digest);
  // The reset comes after the read, so the next Update starts a new digest.
  gcry_md_reset(state_->handle);
  return hex;
}

}  // namespace tolvane
