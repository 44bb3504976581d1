// The upgrade worker's window operations on the main dialog, each carried out on the window
// thread while the worker waits.
#pragma once

#include <memory>

#include "engine/upgrade_view.h"
#include "ui/win32/TolvaneDlg.h"

namespace tolvane::ui {

class DialogView final : public UpgradeView {
 public:
  explicit DialogView(std::shared_ptr<DialogLink> link) : m_link(std::move(link)) {}

  void AppendLog(std::string_view text) override;
  void EnableUpgrade(bool enabled) override;
  void BlankAddress() override;
  void EmptyPath() override;
  void ShowMessage(std::string_view text) override;

 private:
  std::shared_ptr<DialogLink> m_link;
};

}  // namespace tolvane::ui
