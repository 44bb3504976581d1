// The main dialog on the Windows dialog manager: template 102, its messages, and the part of the
// dialog that only Win32 can do; what the dialog does is UpgradeDialog's.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "ui/UpgradeDialog.h"
#include "ui/win32/TaskbarProgress.h"

namespace tolvane::ui {

class DialogLink;

class CUpgradeDlg : public UpgradeDialog {
 public:
  explicit CUpgradeDlg(HWND parent = nullptr, UpgradeTarget target = {});
  ~CUpgradeDlg() override;

  // Runs the dialog until it ends: IDOK, IDCANCEL or IDC_EXIT (Exit confirmed); -1 when the
  // window could not be made.
  INT_PTR DoModal();

 protected:
  std::string PathText() override;
  AddressEntry AddressFields() override;
  void SetUpgradeEnabled(bool enabled) override;
  void ReplaceLogSelection(std::string_view log_text) override;
  void ClearAddress() override;
  void ClearPath() override;
  void ClearLog() override;
  Answer ShowBox(std::string_view text, Buttons buttons) override;
  void EndDialog(int result) override;
  void ShowProgress(Progress state, unsigned percent) override;
  std::shared_ptr<WindowLink> Link() override;

 private:
  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
  BOOL OnInitDialog();
  bool OnSysCommand(UINT nID);
  bool OnPaint();
  bool OnCommand(WORD id, WORD code);
  void OnBrowse();

  HWND m_hParent;
  HWND m_hWnd = nullptr;
  HWND m_editFirmwarePath = nullptr;
  HWND m_ipInstrument = nullptr;
  HWND m_btnUpgrade = nullptr;
  HWND m_editMessages = nullptr;
  HICON m_hIcon;
  TaskbarProgress m_taskbar;
  std::shared_ptr<DialogLink> m_pLink;
};

}  // namespace tolvane::ui
