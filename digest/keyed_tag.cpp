#include "digest/keyed_tag.h"

#include <gcrypt.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>
#else
#include <sys/random.h>

#include <cerrno>
#endif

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

// From the system's own generator rather than libgcrypt's: on Windows the library gathers entropy
// itself, says so on standard error, and under Wine may wait for good.
KeyedTag::Key KeyedTag::NewKey() {
  Key key;
#ifdef _WIN32
  if (::BCryptGenRandom(nullptr, key.data(), static_cast<ULONG>(key.size()),
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    throw std::runtime_error("the system gave no random key");
  }
#else
  for (std::size_t got = 0; got < key.size();) {
    const ssize_t read = ::getrandom(key.data() + got, key.size() - got, 0);
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) throw std::runtime_error("the system gave no random key");
    got += static_cast<std::size_t>(read);
  }
#endif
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
