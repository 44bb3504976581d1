// How an upgrade worker reaches the main dialog on Windows: each operation is sent to the window,
// carried out on the window thread while the worker waits, and none runs once the window is gone.
#pragma once

#include <windows.h>

#include <atomic>

#include "ui/UpgradeDialog.h"

namespace tolvane::ui {

class DialogLink : public WindowLink {
 public:
  // The message that carries a worker's operation to the window: lParam points at it.
  static constexpr UINT kRunOperation = WM_APP + 1;

  void Run(const Operation& operation) override;

  // The operation a worker has sent and waits for: the window runs that one and no other pointer
  // a message may bring.
  class SentOperation {
   public:
    void Hold(const Operation& operation) { m_pOperation = &operation; }
    // Lets go of `operation`, unless a next worker has put its own there meanwhile: the window
    // thread may already be looking for that one.
    void Release(const Operation& operation) {
      const Operation* ours = &operation;
      m_pOperation.compare_exchange_strong(ours, nullptr);
    }
    // The operation `lParam` points at when it is the one held; null otherwise.
    const Operation* Find(LPARAM lParam) const {
      const Operation* held = m_pOperation.load();
      return held != nullptr && reinterpret_cast<LPARAM>(held) == lParam ? held : nullptr;
    }

   private:
    std::atomic<const Operation*> m_pOperation{nullptr};
  };

 private:
  friend class CUpgradeDlg;
  std::atomic<HWND> m_hWnd{nullptr};  // null before the window exists and after it is destroyed
  SentOperation m_sent;
};

}  // namespace tolvane::ui
