#include "ui/qt/DialogView.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QThread>
#include <condition_variable>
#include <mutex>

#include "ui/qt/IPAddressCtrl.h"
#include "ui/qt/Tolvane.h"
#include "ui/qt/TolvaneDlg.h"

namespace tolvane::ui {

DialogLink::DialogLink(CUpgradeDlg& dialog) : m_pDialog(&dialog) {}

std::shared_ptr<DialogLink> DialogLink::Create(CUpgradeDlg& dialog) {
  // The last holder may be a worker: the object is deleted on its own thread.
  return std::shared_ptr<DialogLink>(new DialogLink(dialog),
                                     [](DialogLink* link) { link->deleteLater(); });
}

void DialogLink::Run(const std::function<void(CUpgradeDlg&)>& operation) {
  if (QThread::currentThread() == thread()) {
    if (m_pDialog != nullptr) operation(*m_pDialog);
    return;
  }
  // The call is posted to the window thread and the worker waits until the posted call is gone:
  // carried out, or dropped unrun should the window thread end first. The hand-over is a plain
  // mutex and condition, so that it is in view of a thread checker, unlike Qt's own semaphore.
  struct Handshake {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
  };
  const auto handshake = std::make_shared<Handshake>();
  {
    // Its deleter runs when the last copy of the posted call is destroyed.
    std::shared_ptr<void> done_when_gone(nullptr, [handshake](void*) {
      std::lock_guard lock(handshake->mutex);
      handshake->done = true;
      handshake->finished.notify_all();
    });
    QMetaObject::invokeMethod(
        this,
        [this, &operation, done_when_gone = std::move(done_when_gone)] {
          if (m_pDialog != nullptr) operation(*m_pDialog);
        },
        Qt::QueuedConnection);
  }
  std::unique_lock lock(handshake->mutex);
  handshake->finished.wait(lock, [&] { return handshake->done; });
}

void DialogView::AppendLog(std::string_view text) {
  m_pLink->Run([text](CUpgradeDlg& dialog) {
    // At the current selection, replacing it, as the platform's edit control does; CR LF is one
    // line break.
    QString line = FromText(text);
    line.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QTextCursor cursor = dialog.m_editMessages->textCursor();
    cursor.insertText(line);
    dialog.m_editMessages->setTextCursor(cursor);
  });
}

void DialogView::EnableUpgrade(bool enabled) {
  m_pLink->Run([enabled](CUpgradeDlg& dialog) { dialog.m_btnUpgrade->setEnabled(enabled); });
}

void DialogView::BlankAddress() {
  m_pLink->Run([](CUpgradeDlg& dialog) { dialog.m_ipInstrument->ClearAddress(); });
}

void DialogView::EmptyPath() {
  m_pLink->Run([](CUpgradeDlg& dialog) {
    dialog.m_editFirmwarePath->selectAll();
    dialog.m_editFirmwarePath->del();
  });
}

void DialogView::ShowMessage(std::string_view text) {
  m_pLink->Run([text](CUpgradeDlg& dialog) { AppMessageBox(&dialog, text); });
}

}  // namespace tolvane::ui
