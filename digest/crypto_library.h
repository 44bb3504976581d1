// libgcrypt, the one crypto library of both platforms, made ready once per process before any
// of its functions is used.
#pragma once

namespace tolvane::crypto {

// Safe from any thread; the first call does the set-up. Throws std::runtime_error when the
// library found at run time is older than the one we were built with.
void EnsureReady();

}  // namespace tolvane::crypto
