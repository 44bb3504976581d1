#include "digest/crypto_library.h"

#include <gcrypt.h>

#include <stdexcept>

namespace tolvane::crypto {

void EnsureReady() {
  static const bool ready = [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
    // Nothing of ours needs the library's locked "secure" memory, which would want privileges.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  if (!ready) throw std::runtime_error("libgcrypt " GCRYPT_VERSION " or later is needed");
}

}  // namespace tolvane::crypto
