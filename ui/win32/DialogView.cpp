#include "ui/win32/DialogView.h"

#include <commctrl.h>

#include <string>

namespace tolvane::ui {

void DialogView::AppendLog(std::string_view text) {
  m_link->Run([line = std::string(text)](CUpgradeDlg& dialog) {
    // At the log's current selection, replacing it; not undoable.
    ::SendMessageA(dialog.m_editMessages, EM_REPLACESEL, FALSE,
                   reinterpret_cast<LPARAM>(line.c_str()));
  });
}

void DialogView::EnableUpgrade(bool enabled) {
  m_link->Run([enabled](CUpgradeDlg& dialog) { ::EnableWindow(dialog.m_btnUpgrade, enabled); });
}

void DialogView::BlankAddress() {
  m_link->Run(
      [](CUpgradeDlg& dialog) { ::SendMessageA(dialog.m_ipInstrument, IPM_CLEARADDRESS, 0, 0); });
}

void DialogView::EmptyPath() {
  m_link->Run([](CUpgradeDlg& dialog) {
    ::SendMessageA(dialog.m_editFirmwarePath, EM_SETSEL, 0, -1);
    ::SendMessageA(dialog.m_editFirmwarePath, WM_CLEAR, 0, 0);
  });
}

void DialogView::ShowMessage(std::string_view text) {
  m_link->Run([text](CUpgradeDlg& dialog) { dialog.MessageBox(text); });
}

}  // namespace tolvane::ui
