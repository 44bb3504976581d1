// SHA-256 over bytes given piece by piece, by libgcrypt, so that an image can
// be hashed while it is sent and never read twice.
#pragma once

#include <memory>
#include <span>
#include <string>

namespace tolvane {

class Sha256Digest {
 public:
  // Throws std::runtime_error when the platform offers no SHA-256.
  Sha256Digest();
  Sha256Digest(const Sha256Digest&) = delete;
  Sha256Digest& operator=(const Sha256Digest&) = delete;
  ~Sha256Digest();

  void Update(std::span<const char> bytes);
  // The digest of everything given to Update, in lower-case hex; the object starts over afterwards.
  std::string Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tolvane
