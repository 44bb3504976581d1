#include "address_list.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

namespace tolvane {
namespace {

std::string_view Trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == text.npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

std::optional<std::string> ReadAddressList(std::istream& in, const std::string& name,
                                           std::vector<ListedAddress>& addresses) {
  std::string line;
  for (unsigned long number = 1; std::getline(in, line); ++number) {
    const std::string_view address = Trimmed(std::string_view(line).substr(0, line.find('#')));
    if (!address.empty()) {
      addresses.push_back({std::string(address), name + ":" + std::to_string(number)});
    }
  }
  // getline stops at the end of the input or at a read error; only the end is the list's end.
  if (!in.eof()) return "cannot read the address list " + name;
  return std::nullopt;
}

std::optional<std::string> ReadAddressFile(const std::string& path,
                                           std::vector<ListedAddress>& addresses) {
  if (path == "-") return ReadAddressList(std::cin, "standard input", addresses);
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return "cannot open the address list " + path + ": " +
           (errno != 0 ? std::strerror(errno) : "unknown error");
  }
  return ReadAddressList(file, path, addresses);
}

}  // namespace tolvane
