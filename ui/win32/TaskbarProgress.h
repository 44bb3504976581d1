// The transfer's progress on the window's taskbar button, through the shell's ITaskbarList3.
#pragma once

#include <windows.h>

#include "ui/UpgradeDialog.h"

struct ITaskbarList3;

namespace tolvane::ui {

class TaskbarProgress {
 public:
  TaskbarProgress() = default;
  TaskbarProgress(const TaskbarProgress&) = delete;
  TaskbarProgress& operator=(const TaskbarProgress&) = delete;
  ~TaskbarProgress();

  // Shows `state` at `percent` on `window`'s button, on the window's thread; false when the shell
  // has no taskbar to show it on (the dialog goes on without).
  bool Show(HWND window, UpgradeDialog::Progress state, unsigned percent);

 private:
  ITaskbarList3* m_pTaskbar = nullptr;
  bool m_bComStarted = false;
  bool m_bUnavailable = false;
};

}  // namespace tolvane::ui
