#include "digest/keyed_tag.h"

#include <gcrypt.h>

#include <stdexcept>

#include "digest/crypto_library.h"

namespace tolvane {
namespace {

// One nonce serves every tag of a key: the nonce keeps tags that are shown from telling the
// secret, and ours never are.
constexpr std::array<std::uint8_t, 12> kNonce{};

}  // namespace

struct KeyedTag::State {
  gcry_mac_hd_t handle = nullptr;
  ~State() { gcry_mac_close(handle); }
};

KeyedTag::Key KeyedTag::NewKey() {
  crypto::EnsureReady();
  Key key;
  gcry_randomize(key.data(), key.size(), GCRY_STRONG_RANDOM);
  return key;
}

KeyedTag::KeyedTag(const Key& key) : state_(std::make_unique<State>()) {
  crypto::EnsureReady();
  if (gcry_mac_open(&state_->handle, GCRY_MAC_GMAC_AES, 0, nullptr) != 0 ||
      gcry_mac_setkey(state_->handle, key.data(), key.size()) != 0 ||
      gcry_mac_setiv(state_->handle, kNonce.data(), kNonce.size()) != 0) {
    throw std::runtime_error("GMAC is not available");
  }
}

KeyedTag::~KeyedTag() = default;

void KeyedTag::Update(std::span<const char> bytes) {
  gcry_mac_write(state_->handle, bytes.data(), bytes.size());
}

KeyedTag::Tag KeyedTag::Finish() {
  Tag tag{};
  std::size_t length = tag.size();
  if (gcry_mac_read(state_->handle, tag.data(), &length) != 0 || length != tag.size()) {
    throw std::runtime_error("GMAC failed");
  }
  gcry_mac_reset(state_->handle);
  gcry_mac_setiv(state_->handle, kNonce.data(), kNonce.size());
  return tag;
}

bool KeyedTag::Matches(const Tag& expected) {
  const bool same = gcry_mac_verify(state_->handle, expected.data(), expected.size()) == 0;
  gcry_mac_reset(state_->handle);
  gcry_mac_setiv(state_->handle, kNonce.data(), kNonce.size());
  return same;
}

}  // namespace tolvane
