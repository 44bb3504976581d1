#pragma once

#include <string>
#include <string_view>

#include "engine/upgrade_view.h"
#include "tests/support/journal.h"

namespace tolvane::testing {

// Writes each window operation into the journal: "log <text>", "enable", "disable", "blank",
// "empty", "message <text>". Progress is kept apart: it is not a window operation.
class RecordingView : public UpgradeView {
 public:
  explicit RecordingView(Journal& journal) : journal_(journal) {}

  void AppendLog(std::string_view text) override { journal_.push_back("log " + std::string(text)); }
  void EnableUpgrade(bool enabled) override { journal_.push_back(enabled ? "enable" : "disable"); }
  void BlankAddress() override { journal_.push_back("blank"); }
  void EmptyPath() override { journal_.push_back("empty"); }
  void ShowMessage(std::string_view text) override {
    journal_.push_back("message " + std::string(text));
  }
  void TransferProgress(std::uint64_t sent, std::uint64_t) override { last_progress = sent; }

  std::uint64_t last_progress = 0;

 private:
  Journal& journal_;
};

}  // namespace tolvane::testing
