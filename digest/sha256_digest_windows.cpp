/*
 * Computes SHA-256 through Windows CNG. The constructor opens the algorithm provider once, and
 * Start creates a hash object over it. Update feeds that object, and Finish completes it, destroys
 * it and has Start create another. State closes whichever of the two is still open.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>

#include "digest/sha256_digest.h"
#include "digest/sha256_hex.h"

namespace tolvane {
namespace {

bool Succeeded(NTSTATUS status) {
  // Any negative NTSTATUS is a failure, while zero and positive values count as success.
  return status >= 0;
}

}  // namespace

struct Sha256Digest::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;

  ~State() {
    // The hash is destroyed before the provider it was created from is closed.
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
  void Start() {
    // CNG keeps the hash object's memory itself when given none.
    if (!Succeeded(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
      // Cleared so that the destructor destroys no handle left behind by the failed call.
      hash = nullptr;
      throw std::runtime_error("SHA-256 is not available");
    }
  }
};

Sha256Digest::Sha256Digest() : state_(std::make_unique<State>()) {
  if (!Succeeded(
          BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    state_->algorithm = nullptr;
    throw std::runtime_error("SHA-256 is not available");
  }
  state_->Start();
}

Sha256Digest::~Sha256Digest() = default;

void Sha256Digest::Update(std::span<const char> bytes) {
  // CNG counts in ULONG: larger buffers go in pieces.
  constexpr std::size_t kLargestPiece = 1u << 30;
  while (!bytes.empty()) {
    const auto piece = bytes.first(std::min(bytes.size(), kLargestPiece));
    if (!Succeeded(BCryptHashData(state_->hash,
                                  reinterpret_cast<PUCHAR>(const_cast<char*>(piece.data())),
                                  static_cast<ULONG>(piece.size()), 0))) {
      throw std::runtime_error("SHA-256 failed");
    }
    bytes = bytes.subspan(piece.size());
  }
}

std::string Sha256Digest::Finish() {
  Sha256Bytes digest{};
  const NTSTATUS finished =
      BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  // Destroyed whether or not it finished, and then Start gives a new hash for the next digest.
  BCryptDestroyHash(state_->hash);
  state_->hash = nullptr;
  if (!Succeeded(finished)) throw std::runtime_error("SHA-256 failed");
  state_->Start();
  return HexText(digest);
}

}  // namespace tolvane
