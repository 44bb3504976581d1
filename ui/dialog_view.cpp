/*
 * The worker's view of the Qt main dialog. Each DialogView operation wraps its work in a lambda
 * and hands it to DialogLink::Run, which runs it at once on the link's own thread or, from any
 * other thread, queues it there and blocks until it has run. While dialog_ is null the lambda is
 * skipped.
 */
#include "ui/dialog_view.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QThread>

#include "ui/IPAddressCtrl.h"
#include "ui/TolvaneDlg.h"
#include "ui/message_box.h"

namespace tolvane::ui {

DialogLink::DialogLink(CUpgradeDlg& dialog) : dialog_(&dialog) {}

std::shared_ptr<DialogLink> DialogLink::Create(CUpgradeDlg& dialog) {
  // The last holder may be a worker: the object is deleted on its own thread.
  return std::shared_ptr<DialogLink>(new DialogLink(dialog),
                                     [](DialogLink* link) { link->deleteLater(); });
}

void DialogLink::Run(const std::function<void(CUpgradeDlg&)>& operation) {
  const auto on_window_thread = [this, &operation] {
    if (dialog_ != nullptr) operation(*dialog_);
  };
  // A blocking queued call made from the link's own thread would wait on itself, so that thread
  // calls directly.
  if (QThread::currentThread() == thread()) {
    on_window_thread();
  } else {
    QMetaObject::invokeMethod(this, on_window_thread, Qt::BlockingQueuedConnection);
  }
}

// Capturing the view, not a copy, relies on Run returning only after the lambda has run.
void DialogView::AppendLog(std::string_view text) {
  link_->Run([text](CUpgradeDlg& dialog) {
    // At the current selection, replacing it, as the platform's edit control does; CR LF is one
    // line break.
    QString line = FromText(text);
    line.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QTextCursor cursor = dialog.m_editMessages->textCursor();
    cursor.insertText(line);
    // insertText moved the copied cursor past the new text; setting it back makes the next line
    // follow it.
    dialog.m_editMessages->setTextCursor(cursor);
  });
}

void DialogView::EnableUpgrade(bool enabled) {
  link_->Run([enabled](CUpgradeDlg& dialog) { dialog.m_btnUpgrade->setEnabled(enabled); });
}

void DialogView::BlankAddress() {
  link_->Run([](CUpgradeDlg& dialog) { dialog.m_ipInstrument->ClearAddress(); });
}

void DialogView::EmptyPath() {
  link_->Run([](CUpgradeDlg& dialog) {
    // del() removes only the selection, so selecting all first makes it empty the whole path.
    dialog.m_editFirmwarePath->selectAll();
    dialog.m_editFirmwarePath->del();
  });
}

void DialogView::ShowMessage(std::string_view text) {
  link_->Run([text](CUpgradeDlg& dialog) { dialog.MessageBox(text); });
}

}  // namespace tolvane::ui
