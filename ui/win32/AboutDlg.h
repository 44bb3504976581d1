// The About box (template 100), shown by the system menu's "&About Tolvane...".
#pragma once

#include <windows.h>

namespace tolvane::ui {

class CAboutDlg {
 public:
  explicit CAboutDlg(HWND parent) : m_hParent(parent) {}
  void DoModal();

 private:
  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  HWND m_hParent;
};

}  // namespace tolvane::ui
