// ParseDottedAddress against a reference reading of the rule: empty text or four empty fields is
// blank; otherwise exactly four dot-separated fields, each empty or at most three digits worth 0
// to 255 (what the window's address control holds), or the address is not proper (fewer than
// four filled fields). Accepted addresses must survive a round trip through FormatDottedAddress.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/upgrade_command.h"

namespace {

struct Reference {
  bool proper = false;  // well formed: the fields below are meaningful
  bool blank = false;
  int filled = 0;
  std::uint32_t value = 0;
  std::string canonical;  // the accepted address without leading zeros
};

// At most three digits worth 0 to 255.
std::optional<unsigned> FieldValue(std::string_view digits) {
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (digits.size() > 3) return std::nullopt;
  const unsigned value =
      digits.empty() ? 0 : static_cast<unsigned>(std::stoul(std::string(digits)));
  if (value > 255) return std::nullopt;
  return value;
}

Reference Parse(std::string_view text) {
  Reference result;
  if (text.empty()) {
    result.proper = result.blank = true;
    return result;
  }
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    fields.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (fields.size() != 4) return result;
  for (const std::string_view field : fields) {
    const auto value = FieldValue(field);
    if (!value) return result;
    result.value = result.value << 8 | *value;
    result.filled += field.empty() ? 0 : 1;
    result.canonical += (result.canonical.empty() ? "" : ".") + std::to_string(*value);
  }
  result.proper = true;
  result.blank = result.filled == 0;
  return result;
}

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tolvane::AddressEntry entry = tolvane::ParseDottedAddress(text);
  const Reference expected = Parse(text);

  Require(entry.filled_fields >= 0 && entry.filled_fields <= 4);
  if (!expected.proper) {
    Require(!entry.blank && entry.filled_fields < 4);
    return 0;
  }
  Require(entry.blank == expected.blank && entry.filled_fields == expected.filled &&
          entry.value == expected.value);
  if (entry.filled_fields == 4) {
    const std::string formatted = tolvane::FormatDottedAddress(entry.value);
    Require(formatted == expected.canonical);
    const tolvane::AddressEntry again = tolvane::ParseDottedAddress(formatted);
    Require(!again.blank && again.filled_fields == 4 && again.value == entry.value);
  }
  return 0;
}
