// The instruments of one run: the addresses on the command line, then those of the address files,
// each line of which may name the instrument's hardware address and a label after the address.
#pragma once

#include <chrono>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "engine/socket_layer.h"

namespace tolvane {

struct ListedAddress {
  std::string text;
  std::string origin;  // "FILE:LINE" for a line of an address file; empty on the command line
  std::optional<HardwareAddress> mac;  // mac=: the hardware address the instrument must have
  std::optional<std::string> name;     // name=: its label
  // A word after the address that the line is refused for, and why; empty when there is none.
  std::string refused_word, refusal;
};

// Adds the addresses of `in`, one a line, each followed by none, one or both of `mac=MAC` and
// `name=LABEL` (a label without blanks): blanks around them, blank lines, everything from a '#' on
// and a UTF-8 byte order mark at the start are ignored. `name` is how messages call the
// file. An error text when it cannot be read.
std::optional<std::string> ReadAddressList(std::istream& in, const std::string& name,
                                           std::vector<ListedAddress>& addresses);

// Adds the addresses of the file at `path`, or of standard input for "-". A pipe, a terminal or any
// other file that makes its reader wait is given `patience` for each next bytes: a list that sends
// nothing for that long is refused, so that the run cannot hang on a list that never comes.
std::optional<std::string> ReadAddressFile(const std::string& path,
                                           std::vector<ListedAddress>& addresses,
                                           std::chrono::milliseconds patience);

}  // namespace tolvane
