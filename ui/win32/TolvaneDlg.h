// The main dialog on the Windows dialog manager: template 102 with the firmware path, the
// instrument address, Browse, Upgrade, Exit, Clear Messages and the message log in which the
// upgrade worker writes its progress.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "ui/WindowUpgrade.h"

namespace tolvane::ui {

class DialogLink;

class CUpgradeDlg {
 public:
  explicit CUpgradeDlg(HWND parent = nullptr, UpgradeTarget target = {});
  CUpgradeDlg(const CUpgradeDlg&) = delete;
  CUpgradeDlg& operator=(const CUpgradeDlg&) = delete;
  ~CUpgradeDlg();

  // Runs the dialog until it ends: IDOK, IDCANCEL or IDC_EXIT (Exit confirmed); -1 when the
  // window could not be made.
  INT_PTR DoModal();

 private:
  friend class DialogView;
  template <typename View, typename Link>
  friend unsigned RunWindowUpgrade(std::shared_ptr<Link> link);

  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
  BOOL OnInitDialog();
  bool OnSysCommand(UINT nID);
  bool OnPaint();
  bool OnCommand(WORD id, WORD code);
  void OnBrowse();
  void OnUpgrade();
  void OnExit();
  void OnClearMessages();
  void EnableUpgradeButton(bool enabled);

  HWND m_hParent;
  HWND m_hWnd = nullptr;
  std::string m_strFirmwarePath;  // the path text as the Upgrade command captured it
  HWND m_editFirmwarePath = nullptr;
  HWND m_ipInstrument = nullptr;
  HWND m_btnUpgrade = nullptr;
  HWND m_editMessages = nullptr;
  HICON m_hIcon;
  UpgradeTarget m_target;
  std::shared_ptr<DialogLink> m_pLink;
};

// One upgrade on a worker thread: reads the dialog's m_strFirmwarePath and g_dwInstrumentAddress,
// runs it, and reports through the dialog's controls. Returns the worker's exit code.
unsigned UpgradeThreadProc(std::shared_ptr<DialogLink> dialog);

}  // namespace tolvane::ui
