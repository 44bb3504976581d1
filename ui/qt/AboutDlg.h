// The About box: the application icon, the version and the OK button.
#pragma once

#include <QDialog>

namespace tolvane::ui {

class CAboutDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
};

}  // namespace tolvane::ui
