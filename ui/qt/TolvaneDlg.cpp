#include "ui/qt/TolvaneDlg.h"

#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>

#include "res/resource.h"
#include "res/strings.h"
#include "ui/qt/AboutDlg.h"
#include "ui/qt/DialogLayout.h"
#include "ui/qt/DialogLink.h"
#include "ui/qt/IPAddressCtrl.h"
#include "ui/qt/LauncherProgress.h"
#include "ui/qt/Tolvane.h"

namespace tolvane::ui {
namespace {

// A fixed-size window of its own with a title bar, a system menu, a minimise box and no
// maximise box.
constexpr Qt::WindowFlags kMainWindowFlags =
    Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
    Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint;

}  // namespace

CUpgradeDlg::CUpgradeDlg(QWidget* parent, UpgradeTarget target)
    : QDialog(parent, kMainWindowFlags),
      UpgradeDialog(target),
      m_hIcon(ApplicationIcon()),
      m_pLink(DialogLink::Create(*this)) {
  BuildDialog(res::kMainDialog, *this);
  OnInitDialog();

  connect(DialogItem<QPushButton>(*this, res::IDC_BROWSE), &QPushButton::clicked, this,
          &CUpgradeDlg::OnBrowse);
  connect(m_btnUpgrade, &QPushButton::clicked, this, [this] { OnUpgrade(); });
  connect(DialogItem<QPushButton>(*this, res::IDC_EXIT), &QPushButton::clicked, this,
          [this] { OnExit(); });
  connect(DialogItem<QPushButton>(*this, res::IDC_CLEAR_MESSAGES), &QPushButton::clicked, this,
          [this] { OnClearMessages(); });
}

CUpgradeDlg::~CUpgradeDlg() {
  // From here on a worker's window operations do nothing.
  m_pLink->Detach();
}

void CUpgradeDlg::OnInitDialog() {
  m_editFirmwarePath = DialogItem<QLineEdit>(*this, res::IDC_FIRMWARE_PATH);
  m_editMessages = DialogItem<QPlainTextEdit>(*this, res::IDC_MESSAGES);
  m_ipInstrument = DialogItem<CIPAddressCtrl>(*this, res::IDC_INSTRUMENT_ADDRESS);
  m_btnUpgrade = DialogItem<QPushButton>(*this, res::IDC_UPGRADE);
  setWindowIcon(m_hIcon);
  m_editFirmwarePath->setFocus();  // the first tab stop
}

std::unique_ptr<QMenu> CUpgradeDlg::SystemMenu() {
  auto menu = std::make_unique<QMenu>();
  const std::string_view about = res::LoadString(res::IDS_ABOUT_MENU);
  if (!about.empty()) {
    connect(menu->addAction(FromText(about)), &QAction::triggered, this,
            [this] { OnSysCommand(res::IDM_ABOUT); });
  }
  return menu;
}

void CUpgradeDlg::contextMenuEvent(QContextMenuEvent* event) {
  // Qt gives no access to the window's system menu; its About item lives here instead.
  SystemMenu()->exec(event->globalPos());
}

void CUpgradeDlg::OnSysCommand(unsigned nID) {
  if ((nID & 0xFFF0) == res::IDM_ABOUT) {
    CAboutDlg about(this);
    about.exec();
  }
}

void CUpgradeDlg::reject() {
  done(res::IDCANCEL);
}

void CUpgradeDlg::keyPressEvent(QKeyEvent* event) {
  const bool enter = (event->key() == Qt::Key_Return && event->modifiers() == Qt::NoModifier) ||
                     (event->key() == Qt::Key_Enter && event->modifiers() == Qt::KeypadModifier);
  if (!enter) {
    QDialog::keyPressEvent(event);  // Escape ends the dialog as cancelled
    return;
  }
  // No button is a default button: Enter presses the focused push button, and anywhere else it is
  // the OK command, which ends the dialog.
  if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
    button->click();
  } else {
    accept();
  }
}

QString CUpgradeDlg::ChooseFirmwareFile(QWidget& owner) {
  QFileDialog dialog(&owner, QStringLiteral("File Selection"));
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::AnyFile);  // a typed name need not exist
  // Qt's own dialog on every platform, so that the rules above hold everywhere.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return QDir::toNativeSeparators(dialog.selectedFiles().first());
}

void CUpgradeDlg::OnBrowse() {
  // Whatever the operator did: Cancel empties the path.
  m_editFirmwarePath->setText(m_chooseFile(*this));
}

std::string CUpgradeDlg::PathText() {
  return QFile::encodeName(m_editFirmwarePath->text()).toStdString();
}

AddressEntry CUpgradeDlg::AddressFields() {
  return m_ipInstrument->Entry();
}

void CUpgradeDlg::SetUpgradeEnabled(bool enabled) {
  m_btnUpgrade->setEnabled(enabled);  // Qt moves the focus on from a focused button
}

void CUpgradeDlg::ReplaceLogSelection(std::string_view log_text) {
  // At the current selection, replacing it, as the platform's edit control does; CR LF is one
  // line break.
  QString text = FromText(log_text);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  QTextCursor cursor = m_editMessages->textCursor();
  cursor.insertText(text);
  m_editMessages->setTextCursor(cursor);
}

void CUpgradeDlg::ClearAddress() {
  m_ipInstrument->ClearAddress();
}

void CUpgradeDlg::ClearPath() {
  m_editFirmwarePath->selectAll();
  m_editFirmwarePath->del();
}

void CUpgradeDlg::ClearLog() {
  m_editMessages->clear();
}

UpgradeDialog::Answer CUpgradeDlg::ShowBox(std::string_view text, Buttons buttons) {
  if (buttons == Buttons::kOk) {
    AppMessageBox(this, text);
    return Answer::kOk;
  }
  return AppMessageBox(this, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes
             ? Answer::kYes
             : Answer::kNo;
}

void CUpgradeDlg::EndDialog(int result) {
  done(result);
}

void CUpgradeDlg::ShowProgress(Progress state, unsigned percent) {
  ShowLauncherProgress(state, percent);
}

std::shared_ptr<WindowLink> CUpgradeDlg::Link() {
  return m_pLink;
}

}  // namespace tolvane::ui
