#include "ui/win32/Tolvane.h"

#include <commctrl.h>

#include <cstdio>

#include "res/resource.h"
#include "ui/Tolvane.h"
#include "ui/win32/TolvaneDlg.h"

namespace tolvane::ui {

void ShowStartupFailure(std::string_view text) {
  AppMessageBox(nullptr, text);
}

void RunMainDialog(UpgradeTarget target) {
  // The address control lives in the common controls; their current look comes with the
  // manifest, so there is nothing else to ask for.
  const INITCOMMONCONTROLSEX controls{sizeof controls, ICC_INTERNET_CLASSES | ICC_STANDARD_CLASSES};
  ::InitCommonControlsEx(&controls);
  CUpgradeDlg dlg(nullptr, target);
  dlg.DoModal();
}

std::string AppName() {
  char path[MAX_PATH] = {};
  const DWORD length = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string_view name(path, length);
  if (const auto slash = name.find_last_of("\\/"); slash != name.npos)
    name.remove_prefix(slash + 1);
  if (const auto dot = name.rfind('.'); dot != name.npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

int AppMessageBox(HWND owner, std::string_view text, UINT buttons) {
  return ::MessageBoxA(owner, std::string(text).c_str(), AppName().c_str(),
                       buttons | MB_ICONEXCLAMATION);
}

std::string LoadResourceString(unsigned id) {
  char text[256] = {};
  const int length = ::LoadStringA(::GetModuleHandleA(nullptr), id, text, sizeof text);
  return std::string(text, static_cast<std::size_t>(length > 0 ? length : 0));
}

void EndProcess(int exit_code) {
  std::fflush(nullptr);
  // No destructors and no waiting for a worker that is blocked in a send.
  ::ExitProcess(static_cast<UINT>(exit_code));
}

}  // namespace tolvane::ui
