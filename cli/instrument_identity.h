// Which instrument an address should reach: its hardware address as an address list (mac=) or
// --expect-mac names it, checked against the one the neighbour table holds for the connection
// before anything is sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/socket_layer.h"

namespace tolvane {

// Six pairs of hexadecimal digits in either case, separated by ':' or by '-'; none otherwise.
std::optional<HardwareAddress> ParseHardwareAddress(std::string_view text);
// Lower-case pairs separated by ':', as `ip neigh` shows them.
std::string HardwareAddressText(const HardwareAddress& address);

// Why the instrument `found` at the address is not shown to be the `expected` one, in words to
// follow the address; none when it is, or when nothing is expected.
std::optional<std::string> IdentityRefusal(const std::optional<HardwareAddress>& expected,
                                           const PeerHardwareAddress& found);

}  // namespace tolvane
