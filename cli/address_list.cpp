#include "cli/address_list.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "cli/input_files.h"
#include "cli/instrument_identity.h"

namespace tolvane {
namespace {

constexpr std::string_view kBlanks = " \t\r\f\v";

// The words of `text`, separated by blanks.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  for (auto start = text.find_first_not_of(kBlanks); start != text.npos;
       start = text.find_first_not_of(kBlanks, start)) {
    const auto end = text.find_first_of(kBlanks, start);
    words.push_back(text.substr(start, end - start));
    start = end;
  }
  return words;
}

bool IsLabel(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return !text.empty();
}

// Takes `word`, one of the words after the address, into `address`; why not, when it cannot be.
std::string_view TakeSetting(std::string_view word, ListedAddress& address) {
  const auto equals = word.find('=');
  const std::string_view key = word.substr(0, equals);
  const std::string_view value = equals == word.npos ? "" : word.substr(equals + 1);
  if (equals != word.npos && key == "mac") {
    if (address.mac) return "mac= given twice";
    address.mac = ParseHardwareAddress(value);
    if (!address.mac) {
      return "not a hardware address (six pairs of hexadecimal digits: mac=00:1a:2b:3c:4d:5e)";
    }
    return {};
  }
  if (equals != word.npos && key == "name") {
    if (address.name) return "name= given twice";
    if (!IsLabel(value)) return "not a name (a label without blanks or control characters)";
    address.name = std::string(value);
    return {};
  }
  return "unknown setting (an address may be followed by mac=MAC and name=LABEL)";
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
    if (const auto words = Words(content); !words.empty()) {
      ListedAddress& address = addresses.emplace_back(std::string(words[0]), where);
      for (std::size_t i = 1; i < words.size() && address.refusal.empty(); ++i) {
        address.refusal = TakeSetting(words[i], address);
        if (!address.refusal.empty()) address.refused_word = words[i];
      }
    }
    if (in.eof()) return std::nullopt;  // a last line without its line end
  }
}

std::optional<std::string> ReadAddressFile(const std::string& path,
                                           std::vector<ListedAddress>& addresses,
                                           std::chrono::milliseconds patience) {
  const bool standard_input = path == "-";
  const std::string name = standard_input ? "standard input" : path;
  OpenedFile opened = standard_input ? OpenedFile{0, {}} : OpenWithoutWaiting(path);
  if (opened.fd < 0) return "cannot open the address list " + path + ": " + opened.error;
  PatientReader reader(opened.fd, !standard_input, patience);
  std::istream in(&reader);
  const auto error = ReadAddressList(in, name, addresses);
  if (error) return error;
  if (reader.timed_out()) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", std::chrono::duration<double>(patience).count());
    return "nothing came from the address list " + name + " for " + seconds + " s";
  }
  if (reader.error() != 0) {
    return "cannot read the address list " + name + ": " + std::strerror(reader.error());
  }
  return std::nullopt;
}

}  // namespace tolvane
