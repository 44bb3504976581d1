#include "ui/win32/TaskbarProgress.h"

#include <objbase.h>
#include <shobjidl.h>

namespace tolvane::ui {

TaskbarProgress::~TaskbarProgress() {
  if (m_pTaskbar != nullptr) m_pTaskbar->Release();
  if (m_bComStarted) ::CoUninitialize();
}

bool TaskbarProgress::Show(HWND window, UpgradeDialog::Progress state, unsigned percent) {
  if (m_pTaskbar == nullptr && !m_bUnavailable) {
    // S_FALSE (started already on this thread) needs its CoUninitialize too; a thread in the
    // other apartment model can create the object all the same.
    m_bComStarted = SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    void* taskbar = nullptr;
    if (SUCCEEDED(::CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_ITaskbarList3, &taskbar))) {
      m_pTaskbar = static_cast<ITaskbarList3*>(taskbar);
      if (FAILED(m_pTaskbar->HrInit())) {
        m_pTaskbar->Release();
        m_pTaskbar = nullptr;
      }
    }
    m_bUnavailable = m_pTaskbar == nullptr;  // asked once: an old shell stays without
  }
  if (m_pTaskbar == nullptr) return false;
  switch (state) {
    case UpgradeDialog::Progress::kNone:
      return SUCCEEDED(m_pTaskbar->SetProgressState(window, TBPF_NOPROGRESS));
    case UpgradeDialog::Progress::kNormal:
    case UpgradeDialog::Progress::kError:
      // The value first: a state set on a button without one shows nothing on some shells.
      return SUCCEEDED(m_pTaskbar->SetProgressValue(window, percent, 100)) &&
             SUCCEEDED(m_pTaskbar->SetProgressState(
                 window, state == UpgradeDialog::Progress::kError ? TBPF_ERROR : TBPF_NORMAL));
  }
  return false;
}

}  // namespace tolvane::ui
