// The transfer's progress on the application's icon in the dock, as Ubuntu's dock and KDE
// Plasma's task manager show it: the LauncherEntry signal on the session bus.
#pragma once

#include "ui/UpgradeDialog.h"

namespace tolvane::ui {

// Sends `state` at `percent` for the installed tolvane.desktop; nothing without a session bus.
void ShowLauncherProgress(UpgradeDialog::Progress state, unsigned percent);

}  // namespace tolvane::ui
