/*
 * Builds the About box from its dialog template and wires the template's OK button to accept it.
 */
#include "ui/qt/AboutDlg.h"

#include <QPushButton>

#include "ui/qt/DialogLayout.h"

namespace tolvane::ui {

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  BuildDialog(res::kAboutDialog, *this);
  // With no such control in the template, the box gets no OK wiring.
  if (auto* ok = DialogItem<QPushButton>(*this, res::IDOK)) {
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  }
}

}  // namespace tolvane::ui
