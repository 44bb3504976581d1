#include "ui/UpgradeDialog.h"

#include <chrono>
#include <optional>
#include <utility>

#include "engine/messages.h"
#include "engine/upgrade_view.h"
#include "engine/upgrade_worker.h"
#include "res/resource.h"
#include "res/strings.h"

namespace tolvane::ui {

std::uint32_t g_dwInstrumentAddress = 0;

namespace {

// After the last byte, an instrument that acknowledges nothing for this long has gone: the upgrade
// fails instead of waiting until the window is closed. The image itself waits without a limit.
constexpr std::chrono::seconds kFinishTimeout{60};

}  // namespace

// The worker's view of the dialog: every operation on the window thread, through the link.
class DialogView final : public UpgradeView {
 public:
  explicit DialogView(std::shared_ptr<WindowLink> link) : m_pLink(std::move(link)) {}

  void AppendLog(std::string_view text) override {
    m_pLink->Run([text](UpgradeDialog& dialog) { dialog.ReplaceLogSelection(text); });
  }
  // Every ending of an upgrade enables Upgrade as its last step: the progress goes with it.
  void EnableUpgrade(bool enabled) override {
    const bool clear = enabled && std::exchange(m_bProgressShown, false);
    m_pLink->Run([enabled, clear](UpgradeDialog& dialog) {
      if (clear) dialog.ShowProgress(UpgradeDialog::Progress::kNone, 0);
      dialog.SetUpgradeEnabled(enabled);
    });
  }
  void BlankAddress() override {
    m_pLink->Run([](UpgradeDialog& dialog) { dialog.ClearAddress(); });
  }
  void EmptyPath() override {
    m_pLink->Run([](UpgradeDialog& dialog) { dialog.ClearPath(); });
  }
  // A failure turns the progress into an error while its box is up.
  void ShowMessage(std::string_view text) override {
    m_bProgressShown = true;
    m_pLink->Run([text, percent = m_nPercent](UpgradeDialog& dialog) {
      dialog.ShowProgress(UpgradeDialog::Progress::kError, percent.value_or(0));
      dialog.ShowBox(text, UpgradeDialog::Buttons::kOk);
    });
  }
  // Runs after every chunk: the window hears of it once a percent, so that a transfer however
  // fast costs at most 101 calls.
  void TransferProgress(std::uint64_t sent, std::uint64_t total) override {
    const auto percent = static_cast<unsigned>(
        total == 0 ? 100 : static_cast<long double>(sent) * 100 / static_cast<long double>(total));
    if (percent == m_nPercent) return;
    m_nPercent = percent;
    m_bProgressShown = true;
    m_pLink->Run([percent](UpgradeDialog& dialog) {
      dialog.ShowProgress(UpgradeDialog::Progress::kNormal, percent);
    });
  }

 private:
  std::shared_ptr<WindowLink> m_pLink;
  std::optional<unsigned> m_nPercent;  // the last percent shown, once the size is announced
  bool m_bProgressShown = false;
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
  if (!StartWorkerThread([link = Link()] { UpgradeThreadProc(link); })) SetUpgradeEnabled(true);
}

void UpgradeDialog::OnExit() {
  if (ShowBox(res::kExitQuestion, Buttons::kYesNo) == Answer::kYes) EndDialog(res::IDC_EXIT);
}

void UpgradeDialog::OnClearMessages() {
  ClearLog();
}

unsigned UpgradeThreadProc(std::shared_ptr<WindowLink> dialog) {
  UpgradeRequest request;
  SocketLayer* sockets = nullptr;
  dialog->Run([&](UpgradeDialog& window) {
    request.firmware_path = window.m_strFirmwarePath;
    request.port = window.m_target.port;
    request.time = window.m_target.time;
    sockets = window.m_target.sockets;
  });
  if (sockets == nullptr) return 1;  // the window closed before the upgrade began
  request.instrument_address = g_dwInstrumentAddress;
  request.finish_timeout = kFinishTimeout;
  DialogView view(std::move(dialog));
  const UpgradeOutcome outcome = RunUpgrade(request, *sockets, view).outcome;
  return outcome == UpgradeOutcome::kNetworkFailure || outcome == UpgradeOutcome::kNotReady ? 1 : 0;
}

}  // namespace tolvane::ui
