// What the main dialog does, whatever toolkit draws it: the Upgrade command, the exit question,
// Clear Messages, and the window operations of the upgrade worker, written once over the small
// part each toolkit does itself (its controls, its message box, handing a call over to the window
// thread). Each toolkit's CUpgradeDlg derives from UpgradeDialog and implements that part.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/protocol.h"
#include "engine/socket_layer.h"
#include "engine/time_source.h"
#include "engine/upgrade_command.h"

namespace tolvane::ui {

// The instrument address of the next upgrade: written by the Upgrade command while no worker
// runs, read by the worker it starts. Host order, first dotted field in the top byte.
extern std::uint32_t g_dwInstrumentAddress;

// Where upgrades go: the platform's sockets and the instrument's upgrade port, and the clock of
// their time limits, unless a test points them at a stand-in.
struct UpgradeTarget {
  SocketLayer* sockets = &PlatformSocketLayer();
  std::uint16_t port = kUpgradePort;
  TimeSource* time = &SystemTime();
};

class UpgradeDialog;

// How a worker reaches the dialog: each operation runs on the window thread, and the worker waits
// until it has. Once the dialog is gone, operations do nothing: a worker that outlives the window
// never touches it. Each toolkit's dialog makes one and shares it with every worker.
class WindowLink {
 public:
  using Operation = std::function<void(UpgradeDialog&)>;
  virtual ~WindowLink() = default;
  virtual void Run(const Operation& operation) = 0;
};

class UpgradeDialog {
 public:
  explicit UpgradeDialog(UpgradeTarget target) : m_target(target) {}
  UpgradeDialog(const UpgradeDialog&) = delete;
  UpgradeDialog& operator=(const UpgradeDialog&) = delete;
  virtual ~UpgradeDialog() = default;

  // Upgrade: the two inputs checked in order, the first refusal in a box; otherwise the address
  // stored, Upgrade disabled and the worker started on a thread of its own.
  void OnUpgrade();
  // Exit: asks, and ends the dialog on Yes.
  void OnExit();
  void OnClearMessages();

  enum class Buttons { kOk, kYesNo };
  enum class Answer { kOk, kYes, kNo };
  // The transfer as the desktop shows it beside the window (the taskbar button, the dock): the
  // dialog itself shows nothing more than its log lines.
  enum class Progress { kNone, kNormal, kError };

 protected:
  // What each toolkit does itself, on the window thread.
  virtual std::string PathText() = 0;        // the path control's whole text, as a path
  virtual AddressEntry AddressFields() = 0;  // what the address control holds
  virtual void SetUpgradeEnabled(bool enabled) = 0;
  virtual void ReplaceLogSelection(std::string_view log_text) = 0;  // not undoable
  virtual void ClearAddress() = 0;
  virtual void ClearPath() = 0;  // selects the whole path and deletes it
  virtual void ClearLog() = 0;
  // A box of the utility's kind, owned by the dialog and modal to it; returns once dismissed.
  virtual Answer ShowBox(std::string_view text, Buttons buttons) = 0;
  virtual void EndDialog(int result) = 0;
  // `percent` of the image sent, in `state`; kNone takes the progress away. Where the desktop
  // offers no such thing, nothing happens.
  virtual void ShowProgress(Progress state, unsigned percent) = 0;
  virtual std::shared_ptr<WindowLink> Link() = 0;

  std::string m_strFirmwarePath;  // the path text as the Upgrade command captured it
  UpgradeTarget m_target;

 private:
  friend class DialogView;
  friend unsigned UpgradeThreadProc(std::shared_ptr<WindowLink> dialog);
};

// One upgrade on a worker thread: reads the dialog's m_strFirmwarePath once on the window thread
// and g_dwInstrumentAddress once here, runs it, and reports through the dialog's controls. Returns
// the thread's exit code: 1 for a network failure or a refused reply, else 0.
unsigned UpgradeThreadProc(std::shared_ptr<WindowLink> dialog);

}  // namespace tolvane::ui
