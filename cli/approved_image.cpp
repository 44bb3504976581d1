#include "cli/approved_image.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tolvane {
namespace {

constexpr std::size_t kSha256HexLength = 64;

// The name of a sha256sum line whose name is escaped: sha256sum starts such a line with a
// backslash and writes a backslash as \\ and a line end as \n.
std::string Unescaped(std::string_view name) {
  std::string plain;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && i + 1 < name.size()) {
      ++i;
      plain += name[i] == 'n' ? '\n' : name[i];
    } else {
      plain += name[i];
    }
  }
  return plain;
}

std::string FileName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

}  // namespace

std::optional<std::string> Sha256FromHex(std::string_view text) {
  if (text.size() != kSha256HexLength) return std::nullopt;
  std::string hex;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      hex += c;
    } else if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
      hex += static_cast<char>(c | 0x20);
    } else {
      return std::nullopt;
    }
  }
  return hex;
}

ExpectedSha256 ResolveExpectedSha256(const std::string& expected, const std::string& image_path) {
  if (!expected.starts_with('@')) return {expected, {}};
  const std::string sums = expected.substr(1);
  errno = 0;
  std::ifstream file(sums, std::ios::binary);
  if (!file) {
    return {{},
            "cannot read the checksum file " + sums + ": " +
                (errno != 0 ? std::strerror(errno) : "unknown error")};
  }
  // Read whole, but only so far: a file that is no checksum file (/dev/zero, say) is refused
  // instead of being read into memory without end.
  constexpr std::size_t kLargest = 1 << 20;
  std::string text(kLargest + 1, '\0');
  file.read(text.data(), std::ssize(text));
  if (file.bad()) return {{}, "cannot read the checksum file " + sums};
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > kLargest) return {{}, "the checksum file " + sums + " is too large"};

  const std::string image = FileName(image_path);
  std::optional<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.ends_with('\r')) line.pop_back();
    const bool escaped = line.starts_with('\\');
    std::string_view rest(line);
    if (escaped) rest.remove_prefix(1);
    const auto hex = Sha256FromHex(rest.substr(0, kSha256HexLength));
    rest.remove_prefix(std::min(rest.size(), kSha256HexLength));
    // Two blanks before the name of a text-mode line, a blank and a star before a binary one's.
    if (!hex || !(rest.starts_with("  ") || rest.starts_with(" *"))) continue;
    rest.remove_prefix(2);
    if (FileName(escaped ? Unescaped(rest) : std::string(rest)) != image) continue;
    if (found && *found != *hex) {
      return {{}, "the checksum file " + sums + " gives two hashes for " + image};
    }
    found = hex;
  }
  if (!found) return {{}, "the checksum file " + sums + " names no " + image};
  return {*found, {}};
}

}  // namespace tolvane
