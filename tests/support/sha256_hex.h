// SHA-256 as the tests compute it, with no crypto library: the check on what both programs say.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::testing {

// The SHA-256 of `bytes` in lower-case hex, as sha256sum says it.
std::string Sha256Hex(std::string_view bytes);

}  // namespace tolvane::testing
