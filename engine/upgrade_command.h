// The Upgrade command: the operator's two inputs checked in a fixed order, then the worker started
// on a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// What the address control reports: four fields of 0 to 255, each of which may be blank.
struct AddressEntry {
  bool blank = true;        // all four fields blank
  int filled_fields = 0;    // fields not blank
  std::uint32_t value = 0;  // first field in the top byte, blank fields as 0

  static AddressEntry FromFields(const std::optional<std::uint8_t> (&fields)[4]) noexcept;
};

// Reads a dotted address from a command line the way the address control would hold it: an empty
// field is blank, and an address that is not four fields of one to three digits, 0 to 255 (or all
// blank) is reported with fewer than four filled fields, so that it fails as "not proper".
AddressEntry ParseDottedAddress(std::string_view text) noexcept;
std::string FormatDottedAddress(std::uint32_t value);

// Applies the six input checks in order; the message of the first that fails, or none.
std::optional<std::string_view> CheckUpgradeInputs(const std::string& path,
                                                   const AddressEntry& address);

// Runs `worker` on a detached thread and returns at once; false when no thread could be started.
bool StartWorkerThread(std::function<void()> worker) noexcept;

}  // namespace tolvane
