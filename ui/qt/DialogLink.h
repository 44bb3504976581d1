// How an upgrade worker reaches the main dialog in Qt. Every operation runs on the window thread:
// from a worker it waits until the window thread has carried it out; on the window thread it runs
// at once. Once the dialog is gone the operations do nothing.
#pragma once

#include <QObject>
#include <memory>

#include "ui/UpgradeDialog.h"

namespace tolvane::ui {

class DialogLink : public QObject, public WindowLink {
 public:
  // A link living on the dialog's thread; the dialog detaches it as it goes.
  static std::shared_ptr<DialogLink> Create(UpgradeDialog& dialog);

  void Run(const Operation& operation) override;
  // Window thread only.
  void Detach() { m_pDialog = nullptr; }

 private:
  explicit DialogLink(UpgradeDialog& dialog) : m_pDialog(&dialog) {}

  UpgradeDialog* m_pDialog;  // read and written on the window thread only
};

}  // namespace tolvane::ui
