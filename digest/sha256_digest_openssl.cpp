#include <openssl/evp.h>

#include <stdexcept>

#include "digest/sha256_digest.h"
#include "digest/sha256_hex.h"

namespace tolvane {

struct Sha256Digest::State {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(context); }
  void Start() {
    if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
      throw std::runtime_error("SHA-256 is not available");
    }
  }
};

Sha256Digest::Sha256Digest() : state_(std::make_unique<State>()) {
  state_->Start();
}

Sha256Digest::~Sha256Digest() = default;

void Sha256Digest::Update(std::span<const char> bytes) {
  if (EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
}

std::string Sha256Digest::Finish() {
  Sha256Bytes digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 || length != digest.size()) {
    throw std::runtime_error("SHA-256 failed");
  }
  state_->Start();
  return HexText(digest);
}

}  // namespace tolvane
