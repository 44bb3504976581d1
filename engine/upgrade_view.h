// What an upgrade needs of the front end that shows it. The window carries each call out on its
// own thread and returns when it is done; the command-line tool writes to the terminal.
#pragma once

#include <cstdint>
#include <string_view>

namespace tolvane {

class UpgradeView {
 public:
  virtual ~UpgradeView() = default;

  // Inserts a log text at the log's current selection.
  virtual void AppendLog(std::string_view text) = 0;
  virtual void EnableUpgrade(bool enabled) = 0;
  virtual void BlankAddress() = 0;
  virtual void EmptyPath() = 0;
  // Shows a failure and returns once the operator has dismissed it.
  virtual void ShowMessage(std::string_view text) = 0;
  // Once the size is announced, and after each chunk of the image; `sent` of `total` image bytes.
  virtual void TransferProgress(std::uint64_t /*sent*/, std::uint64_t /*total*/) {}
};

}  // namespace tolvane
