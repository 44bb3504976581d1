// The instruments of one run: the addresses on the command line, then those of the address files.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {

struct ListedAddress {
  std::string text;
  std::string origin;  // "FILE:LINE" for a line of an address file; empty on the command line
};

// Adds the addresses of `in`, one a line: blanks around them, blank lines, everything from a
// '#' on and a UTF-8 byte order mark at the start are ignored. `name` is how messages call the
// file. An error text when it cannot be read.
std::optional<std::string> ReadAddressList(std::istream& in, const std::string& name,
                                           std::vector<ListedAddress>& addresses);

// Adds the addresses of the file at `path`, or of standard input for "-".
std::optional<std::string> ReadAddressFile(const std::string& path,
                                           std::vector<ListedAddress>& addresses);

}  // namespace tolvane
