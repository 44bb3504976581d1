#include "ui/win32/DialogLink.h"

namespace tolvane::ui {

void DialogLink::Run(const Operation& operation) {
  const HWND window = m_hWnd.load();
  if (window == nullptr) return;  // the window is gone: nothing of it may be touched
  // Sent, so it runs on the window thread and returns when done; a window destroyed in between
  // drops it, as a destroyed window takes no messages.
  m_sent.Hold(operation);
  ::SendMessageA(window, kRunOperation, 0, reinterpret_cast<LPARAM>(&operation));
  m_sent.Release(operation);
}

}  // namespace tolvane::ui
