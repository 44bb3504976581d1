// The main dialog in Qt 6 Widgets: template 102 made into widgets, and the part of the dialog
// that only Qt can do; what the dialog does is UpgradeDialog's.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QString>
#include <functional>
#include <memory>
#include <string>

#include "ui/UpgradeDialog.h"

class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;

namespace tolvane::ui {

class CIPAddressCtrl;
class DialogLink;

class CUpgradeDlg : public QDialog, public UpgradeDialog {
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

  void OnBrowse();
  void OnSysCommand(unsigned nID);
  // The cancel command ends the dialog with the platform's result code (2); OK's is Qt's own (1).
  void reject() override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

  std::string PathText() override;
  AddressEntry AddressFields() override;
  void SetUpgradeEnabled(bool enabled) override;
  void ReplaceLogSelection(std::string_view log_text) override;
  void ClearAddress() override;
  void ClearPath() override;
  void ClearLog() override;
  Answer ShowBox(std::string_view text, Buttons buttons) override;
  void EndDialog(int result) override;
  void ShowProgress(Progress state, unsigned percent) override;
  std::shared_ptr<WindowLink> Link() override;

 private:
  // Binds the control members to the template's controls and sets the icon and the focus.
  void OnInitDialog();
  static QString ChooseFirmwareFile(QWidget& owner);

  QLineEdit* m_editFirmwarePath = nullptr;
  CIPAddressCtrl* m_ipInstrument = nullptr;
  QPushButton* m_btnUpgrade = nullptr;
  QPlainTextEdit* m_editMessages = nullptr;
  QIcon m_hIcon;
  FileChooser m_chooseFile = &CUpgradeDlg::ChooseFirmwareFile;
  std::shared_ptr<DialogLink> m_pLink;
};

}  // namespace tolvane::ui
