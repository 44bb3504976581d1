#include "ui/win32/DialogView.h"

#include <commctrl.h>

#include <string>

#include "ui/win32/Tolvane.h"
#include "ui/win32/TolvaneDlg.h"

namespace tolvane::ui {

void DialogLink::Run(const Operation& operation) const {
  const HWND window = m_hWnd.load();
  if (window == nullptr) return;  // the window is gone: nothing of it may be touched
  // Sent, so it runs on the window thread and returns when done; a window destroyed in between
  // drops it, as a destroyed window takes no messages.
  m_sent.Hold(operation);
  ::SendMessageA(window, kRunOperation, 0, reinterpret_cast<LPARAM>(&operation));
  m_sent.Release(operation);
}

void DialogView::AppendLog(std::string_view text) {
  m_pLink->Run([line = std::string(text)](CUpgradeDlg& dialog) {
    // At the log's current selection, replacing it; not undoable.
    ::SendMessageA(dialog.m_editMessages, EM_REPLACESEL, FALSE,
                   reinterpret_cast<LPARAM>(line.c_str()));
  });
}

void DialogView::EnableUpgrade(bool enabled) {
  m_pLink->Run([enabled](CUpgradeDlg& dialog) { dialog.EnableUpgradeButton(enabled); });
}

void DialogView::BlankAddress() {
  m_pLink->Run(
      [](CUpgradeDlg& dialog) { ::SendMessageA(dialog.m_ipInstrument, IPM_CLEARADDRESS, 0, 0); });
}

void DialogView::EmptyPath() {
  m_pLink->Run([](CUpgradeDlg& dialog) {
    ::SendMessageA(dialog.m_editFirmwarePath, EM_SETSEL, 0, -1);
    ::SendMessageA(dialog.m_editFirmwarePath, WM_CLEAR, 0, 0);
  });
}

void DialogView::ShowMessage(std::string_view text) {
  m_pLink->Run([text](CUpgradeDlg& dialog) { AppMessageBox(dialog.m_hWnd, text); });
}

}  // namespace tolvane::ui
