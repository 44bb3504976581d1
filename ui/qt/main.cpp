// Tolvane: the TQX318 firmware upgrade utility's operator window.
#include <QApplication>

#include "ui/Tolvane.h"
#include "ui/qt/Tolvane.h"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  tolvane::ui::SetApplicationInfo();
  tolvane::ui::CUpgradeApp app;
  app.InitInstance();
  tolvane::ui::EndProcess(app.ExitInstance());
}
