/*
 * Connects the dialog's buttons to the upgrade worker. OnUpgrade checks the typed path and address
 * and stores the address in g_dwInstrumentAddress. It then starts UpgradeThreadProc on a thread of
 * its own. That thread copies the path and target from the window through the link, then runs the
 * upgrade. It reports through DialogView, whose every call goes back to the window thread by the
 * same link.
 */
#include "ui/TolvaneDlg.h"

#include "engine/messages.h"
#include "engine/upgrade_view.h"
#include "engine/upgrade_worker.h"
#include "res/resource.h"

namespace tolvane::ui {

// Written on the window thread before the worker starts, and read by the worker after its first
// hand-over.
std::uint32_t g_dwInstrumentAddress = 0;

// The worker's view of the dialog: every operation on the window thread, through the link.
class DialogView final : public UpgradeView {
 public:
  explicit DialogView(std::shared_ptr<WindowLink> link) : m_pLink(std::move(link)) {}

  void AppendLog(std::string_view text) override {
    m_pLink->Run([text](UpgradeDialog& dialog) { dialog.ReplaceLogSelection(text); });
  }
  void EnableUpgrade(bool enabled) override {
    m_pLink->Run([enabled](UpgradeDialog& dialog) { dialog.SetUpgradeEnabled(enabled); });
  }
  void BlankAddress() override {
    m_pLink->Run([](UpgradeDialog& dialog) { dialog.ClearAddress(); });
  }
  void EmptyPath() override {
    m_pLink->Run([](UpgradeDialog& dialog) { dialog.ClearPath(); });
  }
  void ShowMessage(std::string_view text) override {
    m_pLink->Run(
        [text](UpgradeDialog& dialog) { dialog.ShowBox(text, UpgradeDialog::Buttons::kOk); });
  }

 private:
  std::shared_ptr<WindowLink> m_pLink;
};

void UpgradeDialog::OnUpgrade() {
  m_strFirmwarePath = PathText();
  const AddressEntry address = AddressFields();
  if (const auto failure = CheckUpgradeInputs(m_strFirmwarePath, address)) {
    ShowBox(*failure, Buttons::kOk);
    return;
  }
  g_dwInstrumentAddress = address.value;
  // Disabled until the worker's last step, so that a second press cannot start another.
  SetUpgradeEnabled(false);
  // The lambda keeps its own copy of the shared link, so the worker still holds it if the dialog
  // goes away first.
  if (!StartWorkerThread([link = Link()] { UpgradeThreadProc(link); })) SetUpgradeEnabled(true);
}

void UpgradeDialog::OnExit() {
  if (ShowBox(kExitQuestion, Buttons::kYesNo) == Answer::kYes) EndDialog(res::IDC_EXIT);
}

void UpgradeDialog::OnClearMessages() {
  ClearLog();
}

unsigned UpgradeThreadProc(std::shared_ptr<WindowLink> dialog) {
  UpgradeRequest request;
  SocketLayer* sockets = nullptr;
  // Runs on the window thread; if the dialog is already gone, nothing runs and sockets stays null.
  dialog->Run([&](UpgradeDialog& window) {
    request.firmware_path = window.m_strFirmwarePath;
    request.port = window.m_target.port;
    sockets = window.m_target.sockets;
  });
  if (sockets == nullptr) return 1;  // the window closed before the upgrade began
  request.instrument_address = g_dwInstrumentAddress;
  DialogView view(std::move(dialog));
  const UpgradeOutcome outcome = RunUpgrade(request, *sockets, view).outcome;
  // Exit code 1 only for a network failure or a refused reply; any other outcome gives 0.
  return outcome == UpgradeOutcome::kNetworkFailure || outcome == UpgradeOutcome::kNotReady ? 1 : 0;
}

}  // namespace tolvane::ui
