#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "engine/upgrade_view.h"
#include "tests/support/journal.h"

namespace tolvane::testing {

// The journal's entries for a log line and a message box.
inline std::string Log(std::string_view text) {
  return "log " + std::string(text);
}
inline std::string Message(std::string_view text) {
  return "message " + std::string(text);
}

// Writes each window operation into the journal: "log <text>", "enable", "disable", "blank",
// "empty", "message <text>". Progress is kept apart: it is not a window operation.
class RecordingView : public UpgradeView {
 public:
  explicit RecordingView(Journal& journal) : journal_(journal) {}

  void AppendLog(std::string_view text) override { Record(Log(text)); }
  void EnableUpgrade(bool enabled) override { Record(enabled ? "enable" : "disable"); }
  void BlankAddress() override { Record("blank"); }
  void EmptyPath() override { Record("empty"); }
  void ShowMessage(std::string_view text) override { Record(Message(text)); }
  void TransferProgress(std::uint64_t sent, std::uint64_t) override { last_progress = sent; }

  // Runs before each window operation is recorded, to note what the test watches beside them.
  std::function<void()> before_each;
  std::uint64_t last_progress = 0;

 private:
  void Record(std::string entry) {
    if (before_each) before_each();
    journal_.push_back(std::move(entry));
  }

  Journal& journal_;
};

}  // namespace tolvane::testing
