// OpenSSL's SHA-256 through its plain functions rather than EVP: the same code underneath, but
// EVP first sets up OpenSSL's providers, which touches some 2 MB of the library that would stay in
// every tool's resident memory for nothing.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <stdexcept>

#include "digest/sha256_digest.h"
#include "digest/sha256_hex.h"

namespace tolvane {

struct Sha256Digest::State {
  SHA256_CTX context;
  void Start() {
    if (SHA256_Init(&context) != 1) throw std::runtime_error("SHA-256 is not available");
  }
};

Sha256Digest::Sha256Digest() : state_(std::make_unique<State>()) {
  state_->Start();
}

Sha256Digest::~Sha256Digest() = default;

void Sha256Digest::Update(std::span<const char> bytes) {
  if (SHA256_Update(&state_->context, bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
}

std::string Sha256Digest::Finish() {
  Sha256Bytes digest{};
  if (SHA256_Final(digest.data(), &state_->context) != 1)
    throw std::runtime_error("SHA-256 failed");
  state_->Start();
  return HexText(digest);
}

}  // namespace tolvane
