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

#include "engine/messages.h"
#include "engine/upgrade_command.h"
#include "res/resource.h"
#include "res/strings.h"
#include "ui/qt/AboutDlg.h"
#include "ui/qt/DialogLayout.h"
#include "ui/qt/DialogView.h"
#include "ui/qt/IPAddressCtrl.h"
#include "ui/qt/Tolvane.h"

namespace tolvane::ui {

std::uint32_t g_dwInstrumentAddress = 0;

namespace {

// A fixed-size window of its own with a title bar, a system menu, a minimise box and no
// maximise box.
constexpr Qt::WindowFlags kMainWindowFlags =
    Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
    Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint;

}  // namespace

CUpgradeDlg::CUpgradeDlg(QWidget* parent, UpgradeTarget target)
    : QDialog(parent, kMainWindowFlags),
      m_hIcon(ApplicationIcon()),
      m_target(target),
      m_pLink(DialogLink::Create(*this)) {
  BuildDialog(res::kMainDialog, *this);
  OnInitDialog();

  connect(DialogItem<QPushButton>(*this, res::IDC_BROWSE), &QPushButton::clicked, this,
          &CUpgradeDlg::OnBrowse);
  connect(m_btnUpgrade, &QPushButton::clicked, this, &CUpgradeDlg::OnUpgrade);
  connect(DialogItem<QPushButton>(*this, res::IDC_EXIT), &QPushButton::clicked, this,
          &CUpgradeDlg::OnExit);
  connect(DialogItem<QPushButton>(*this, res::IDC_CLEAR_MESSAGES), &QPushButton::clicked, this,
          &CUpgradeDlg::OnClearMessages);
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

void CUpgradeDlg::OnUpgrade() {
  m_strFirmwarePath = QFile::encodeName(m_editFirmwarePath->text()).toStdString();
  const AddressEntry address = m_ipInstrument->Entry();
  if (const auto failure = CheckUpgradeInputs(m_strFirmwarePath, address)) {
    AppMessageBox(this, *failure);
    return;
  }
  g_dwInstrumentAddress = address.value;
  // Disabled until the worker's last step, so that a second press cannot start another.
  m_btnUpgrade->setEnabled(false);
  if (!StartWorkerThread([link = m_pLink] { UpgradeThreadProc(link); })) {
    m_btnUpgrade->setEnabled(true);
  }
}

void CUpgradeDlg::OnExit() {
  if (AppMessageBox(this, kExitQuestion, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes) {
    done(res::IDC_EXIT);
  }
}

void CUpgradeDlg::OnClearMessages() {
  m_editMessages->clear();
}

unsigned UpgradeThreadProc(std::shared_ptr<DialogLink> dialog) {
  return RunWindowUpgrade<DialogView>(std::move(dialog));
}

}  // namespace tolvane::ui
