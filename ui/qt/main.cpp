// Tolvane: the TQX318 firmware upgrade utility's operator window.
#include <QApplication>
#include <cstdio>

#include "ui/Tolvane.h"
#include "ui/qt/Tolvane.h"

int main(int argc, char* argv[]) {
  // Over SSH without X forwarding, say so rather than let Qt abort.
  if (const auto missing = tolvane::ui::MissingDisplay()) {
    std::fprintf(stderr, "Tolvane: no display found (%s)\n", missing->c_str());
    return 1;
  }
  QApplication application(argc, argv);
  tolvane::ui::SetApplicationInfo();
  tolvane::ui::CUpgradeApp app;
  app.InitInstance();
  tolvane::ui::EndProcess(app.ExitInstance());
}
