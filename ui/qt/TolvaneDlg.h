// The main dialog: the firmware path and the instrument address, Browse, Upgrade, Exit, Clear
// Messages and the message log in which the upgrade worker writes its progress.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ui/WindowUpgrade.h"

class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;

namespace tolvane::ui {

class CIPAddressCtrl;
class DialogLink;

class CUpgradeDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CUpgradeDlg(QWidget* parent = nullptr, UpgradeTarget target = {});
  ~CUpgradeDlg() override;

  // Asks the operator for a file and returns the dialog's path result: empty when cancelled.
  using FileChooser = std::function<QString(QWidget& owner)>;
  // The file-open dialog of Browse; tests put their own answer in its place.
  void SetFileChooser(FileChooser chooser) { m_chooseFile = std::move(chooser); }

  // The window menu's commands: "&About Tolvane...". Qt has no access to the system menu, so the
  // dialog's context menu shows this one.
  std::unique_ptr<QMenu> SystemMenu();

 public slots:
  void OnBrowse();
  void OnUpgrade();
  void OnExit();
  void OnClearMessages();
  void OnSysCommand(unsigned nID);
  // The cancel command ends the dialog with the platform's result code (2); OK's is Qt's own (1).
  void reject() override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  template <typename View, typename Link>
  friend unsigned RunWindowUpgrade(std::shared_ptr<Link> link);

  friend class DialogView;

  // Binds the control members to the template's controls and sets the icon and the focus.
  void OnInitDialog();
  static QString ChooseFirmwareFile(QWidget& owner);

  std::string m_strFirmwarePath;  // the path text as the Upgrade command captured it
  QLineEdit* m_editFirmwarePath = nullptr;
  CIPAddressCtrl* m_ipInstrument = nullptr;
  QPushButton* m_btnUpgrade = nullptr;
  QPlainTextEdit* m_editMessages = nullptr;
  QIcon m_hIcon;
  UpgradeTarget m_target;
  FileChooser m_chooseFile = &CUpgradeDlg::ChooseFirmwareFile;
  std::shared_ptr<DialogLink> m_pLink;
};

// One upgrade on a worker thread: reads the dialog's m_strFirmwarePath and g_dwInstrumentAddress,
// runs it, and reports through the dialog's controls. Returns the worker's exit code.
unsigned UpgradeThreadProc(std::shared_ptr<DialogLink> dialog);

}  // namespace tolvane::ui
