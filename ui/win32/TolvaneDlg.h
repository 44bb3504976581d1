// The main dialog on the Windows dialog manager: template 102 with the firmware path, the
// instrument address, Browse, Upgrade, Exit, Clear Messages and the message log in which the
// upgrade worker writes its progress.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ui/WindowUpgrade.h"

namespace tolvane::ui {

class CUpgradeDlg;

// How a worker reaches the dialog: each operation runs on the window thread while the worker
// waits, and none runs once the window is gone.
class DialogLink {
 public:
  using Operation = std::function<void(CUpgradeDlg&)>;
  void Run(const Operation& operation) const;

 private:
  friend class CUpgradeDlg;
  std::atomic<HWND> m_hWnd{nullptr};  // null before the window exists and after it is destroyed
  // The operation a worker has sent and waits for: the window runs that one and no other
  // pointer a message may bring.
  mutable std::atomic<const Operation*> m_pSent{nullptr};
};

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
  friend class DialogLink;
  friend class DialogView;
  template <typename View, typename Link>
  friend unsigned RunWindowUpgrade(std::shared_ptr<Link> link);

  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void DoDataExchange();
  BOOL OnInitDialog();
  bool OnSysCommand(UINT nID);
  bool OnPaint();
  bool OnCommand(WORD id, WORD code);
  void OnBrowse();
  void OnUpgrade();
  void OnExit();
  void OnClearMessages();
  int MessageBox(std::string_view text, UINT buttons = MB_OK);

  HWND m_hParent;
  HWND m_hWnd = nullptr;
  std::string m_strFirmwarePath;  // the path text as the Upgrade command captured it
  HWND m_editFirmwarePath = nullptr;
  HWND m_ipInstrument = nullptr;
  HWND m_btnUpgrade = nullptr;
  HWND m_editMessages = nullptr;
  HICON m_hIcon;
  UpgradeTarget m_target;
  std::shared_ptr<DialogLink> m_link = std::make_shared<DialogLink>();
};

// One upgrade on a worker thread: reads the dialog's m_strFirmwarePath and g_dwInstrumentAddress,
// runs it, and reports through the dialog's controls. Returns the worker's exit code.
unsigned UpgradeThreadProc(std::shared_ptr<DialogLink> dialog);

}  // namespace tolvane::ui
