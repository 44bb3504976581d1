// What both platforms' digests share: the raw digest and its hex text.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tolvane {

using Sha256Bytes = std::array<unsigned char, 32>;

inline std::string HexText(const Sha256Bytes& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (const unsigned char byte : digest) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xf];
  }
  return hex;
}

}  // namespace tolvane
