// Tolvane: the TQX318 firmware upgrade utility's operator window.
#include <windows.h>

#include "ui/Tolvane.h"
#include "ui/win32/Tolvane.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  tolvane::ui::CUpgradeApp app;
  app.InitInstance();
  tolvane::ui::EndProcess(app.ExitInstance());
}
