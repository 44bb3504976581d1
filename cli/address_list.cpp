#include "cli/address_list.h"

#include <array>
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
  // Longer than any address with a comment beside it: a file that is no list (/dev/zero, say) is
  // refused at its first line instead of being read into memory whole.
  constexpr std::streamsize kLongestLine = 1024;
  std::array<char, kLongestLine + 1> line;
  for (unsigned long number = 1;; ++number) {
    const std::string where = name + ":" + std::to_string(number);
    in.getline(line.data(), std::ssize(line));
    if (in.fail() && in.eof() && in.gcount() == 0) return std::nullopt;  // the end
    if (in.fail() && !in.eof()) {
      return in.gcount() == kLongestLine ? where + ": line too long"
                                         : "cannot read the address list " + name;
    }
    // gcount() counts the line end too, when there was one.
    const std::string_view text(line.data(),
                                static_cast<std::size_t>(in.gcount()) - (in.eof() ? 0 : 1));
    std::string_view content = text.substr(0, text.find('#'));
    // Editors on Windows start a UTF-8 file with a byte order mark.
    if (number == 1 && content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
    const std::string_view address = Trimmed(content);
    if (!address.empty()) addresses.push_back({std::string(address), where});
    if (in.eof()) return std::nullopt;  // a last line without its line end
  }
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
