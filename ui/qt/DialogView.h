// How an upgrade worker reaches the main dialog. Every window operation runs on the window thread:
// from a worker it waits until the window thread has carried it out; on the window thread it runs
// at once. Once the dialog is gone the operations do nothing, so a worker that outlives the window
// never touches it.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

#include "engine/upgrade_view.h"

namespace tolvane::ui {

class CUpgradeDlg;

class DialogLink : public QObject {
 public:
  // A link living on the dialog's thread; the dialog detaches it as it goes.
  static std::shared_ptr<DialogLink> Create(CUpgradeDlg& dialog);

  // Runs `operation` on the dialog on the window thread and returns when it is done; does
  // nothing once the dialog is gone.
  void Run(const std::function<void(CUpgradeDlg&)>& operation);
  // Window thread only.
  void Detach() { m_pDialog = nullptr; }

 private:
  explicit DialogLink(CUpgradeDlg& dialog);

  CUpgradeDlg* m_pDialog;  // read and written on the window thread only
};

// The worker's view of the main dialog: its log, Upgrade button, address and path controls and
// its message boxes.
class DialogView final : public UpgradeView {
 public:
  explicit DialogView(std::shared_ptr<DialogLink> link) : m_pLink(std::move(link)) {}

  void AppendLog(std::string_view text) override;
  void EnableUpgrade(bool enabled) override;
  void BlankAddress() override;
  void EmptyPath() override;
  void ShowMessage(std::string_view text) override;

 private:
  std::shared_ptr<DialogLink> m_pLink;
};

}  // namespace tolvane::ui
