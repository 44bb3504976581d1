/*
 * Runs the About box modally from the IDD_ABOUT template; OK or Cancel ends it and returns that
 * command's code.
 */
#include "ui/win32/AboutDlg.h"

#include "res/resource.h"

namespace tolvane::ui {

void CAboutDlg::DoModal() {
  ::DialogBoxParamA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(res::IDD_ABOUT), m_hParent,
                    &CAboutDlg::DialogProc, 0);
}

INT_PTR CALLBACK CAboutDlg::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM) {
  // Returning TRUE leaves the choice of focus to the system.
  if (message == WM_INITDIALOG) return TRUE;
  if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
    ::EndDialog(window, LOWORD(wParam));
    return TRUE;
  }
  return FALSE;
}

}  // namespace tolvane::ui
