// How an upgrade worker reaches the main dialog: each window operation is carried out on the
// window thread while the worker waits, and none runs once the window is gone.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>

#include "engine/upgrade_view.h"

namespace tolvane::ui {

class CUpgradeDlg;

class DialogLink {
 public:
  using Operation = std::function<void(CUpgradeDlg&)>;
  // The message that carries a worker's operation to the window: lParam points at it.
  static constexpr UINT kRunOperation = WM_APP + 1;

  void Run(const Operation& operation) const;

 private:
  friend class CUpgradeDlg;
  std::atomic<HWND> m_hWnd{nullptr};  // null before the window exists and after it is destroyed
  // The operation a worker has sent and waits for: the window runs that one and no other
  // pointer a message may bring.
  mutable std::atomic<const Operation*> m_pSent{nullptr};
};

// The worker's view of the main dialog: its log, Upgrade button, address and path controls and
// its message boxes.
class DialogView final : public UpgradeView {
 public:
  explicit DialogView(std::shared_ptr<DialogLink> link) : m_pLink(std::move(link)) {}

  void AppendLog(std::string_view text) override;
  void EnableUpgrade(bool enabled) override;
  void BlankAddress() override;
  void EmptyPath() override;
  void ShowMessage(std::string_view text) override;

 private:
  std::shared_ptr<DialogLink> m_pLink;
};

}  // namespace tolvane::ui
