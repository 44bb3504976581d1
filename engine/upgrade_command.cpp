/*
 * Turns the operator's address text into an AddressEntry and back, checks the path and address in
 * a fixed order, and starts the worker on a detached thread. ParseDottedAddress gathers up to four
 * optional fields for FromFields to pack, and CheckUpgradeInputs reads only blank and
 * filled_fields.
 */
#include "upgrade_command.h"

#include <system_error>
#include <thread>

#include "firmware_file.h"
#include "messages.h"

namespace tolvane {

AddressEntry AddressEntry::FromFields(const std::optional<std::uint8_t> (&fields)[4]) noexcept {
  AddressEntry entry;
  for (const auto& field : fields) {
    // Fields 10, blank, 0, 7 give value 0x0A000007 and three filled fields.
    entry.value = entry.value << 8 | field.value_or(0);
    entry.filled_fields += field.has_value() ? 1 : 0;
  }
  entry.blank = entry.filled_fields == 0;
  return entry;
}

AddressEntry ParseDottedAddress(std::string_view text) noexcept {
  constexpr AddressEntry kNotProper{false, 0, 0};
  std::optional<std::uint8_t> fields[4];
  std::size_t field = 0;
  unsigned value = 0;
  int digits = 0;
  // Running one past the end lets the text's end close the last field as a dot would.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      if (field == 4) return kNotProper;  // a fifth field
      // A field without digits stays blank, so "1..3.4" has three filled fields.
      if (digits > 0) fields[field] = static_cast<std::uint8_t>(value);
      ++field;
      value = 0;
      digits = 0;
    } else if (text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      // A field of the address control holds three digits at most, leading zeros included.
      if (++digits > 3 || value > 255) return kNotProper;
    } else {
      return kNotProper;
    }
  }
  // An empty text is an address not entered; otherwise all four fields must be there.
  if (text.empty()) return {};
  // kNotProper is not blank yet has no filled fields, so it passes the blank checks and fails only
  // as not proper.
  if (field != 4) return kNotProper;
  return AddressEntry::FromFields(fields);
}

std::string FormatDottedAddress(std::uint32_t value) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!text.empty()) text += '.';
    text += std::to_string(value >> shift & 0xFF);
  }
  return text;
}

std::optional<std::string_view> CheckUpgradeInputs(const std::string& path,
                                                   const AddressEntry& address) {
  if (path.empty() && address.blank) return kNothingEntered;
  if (path.empty()) return kPathNotEntered;
  if (address.blank) return kAddressNotEntered;
  // The file checks come before the address's completeness, so a missing file is reported first.
  if (!PathExists(path)) return kFileMissing;
  if (!PathReadable(path)) return kFileNotReadable;
  if (address.filled_fields < 4) return kAddressNotProper;
  return std::nullopt;
}

bool StartWorkerThread(std::function<void()> worker) noexcept {
  try {
    // The std::thread constructor throws std::system_error when no thread can be started.
    std::thread(std::move(worker)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace tolvane
