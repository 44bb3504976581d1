/*
 * Reads and writes six-byte hardware addresses, and compares the address found for a peer with the
 * one the run expects, giving a refusal in words when they differ or the peer's cannot be found.
 */
#include "cli/instrument_identity.h"

#include <cstdio>

namespace tolvane {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view MissingBecause(PeerHardwareAddress::Missing missing) {
  using Missing = PeerHardwareAddress::Missing;
  switch (missing) {
    case Missing::kNoEntry:
      return "the neighbour table has no entry for it (an address behind a router?)";
    case Missing::kLoopback:
      return "it is this computer (a loopback address, or one of its own)";
    case Missing::kIncomplete:
      return "its entry in the neighbour table is incomplete";
    case Missing::kUnreadable:
      return "the neighbour table cannot be read";
  }
  // A value outside the listed reasons gives an empty reason.
  return "";
}

}  // namespace

std::optional<HardwareAddress> ParseHardwareAddress(std::string_view text) {
  HardwareAddress address{};
  // Six pairs of hex digits and five separators make 17 characters, as in 00:1a:2b:3c:4d:5e.
  constexpr std::size_t kLength = 3 * 6 - 1;
  if (text.size() != kLength || (text[2] != ':' && text[2] != '-')) return std::nullopt;
  for (std::size_t i = 0; i < address.size(); ++i) {
    const int high = HexDigit(text[3 * i]), low = HexDigit(text[3 * i + 1]);
    // Every separator must equal the one at position 2, so 00:1a-2b:... is refused; the last pair
    // has no separator after it.
    if (high < 0 || low < 0 || (i + 1 < address.size() && text[3 * i + 2] != text[2])) {
      return std::nullopt;
    }
    address[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return address;
}

std::string HardwareAddressText(const HardwareAddress& address) {
  char text[18];
  // The output is always lower-case and colon-separated, whatever form was parsed.
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", address[0], address[1],
                address[2], address[3], address[4], address[5]);
  return text;
}

std::optional<std::string> IdentityRefusal(const std::optional<HardwareAddress>& expected,
                                           const PeerHardwareAddress& found) {
  // With no expected address there is nothing to check; an equal address found is accepted too.
  if (!expected || found.address == expected) return std::nullopt;
  if (!found.address) {
    return "cannot check the hardware address, expected " + HardwareAddressText(*expected) + ": " +
           std::string(MissingBecause(found.missing));
  }
  return "not the intended instrument: hardware address " + HardwareAddressText(*found.address) +
         ", expected " + HardwareAddressText(*expected);
}

}  // namespace tolvane
