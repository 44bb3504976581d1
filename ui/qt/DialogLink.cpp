#include "ui/qt/DialogLink.h"

#include <QThread>
#include <condition_variable>
#include <mutex>

namespace tolvane::ui {

std::shared_ptr<DialogLink> DialogLink::Create(UpgradeDialog& dialog) {
  // The last holder may be a worker: the object is deleted on its own thread.
  return std::shared_ptr<DialogLink>(new DialogLink(dialog),
                                     [](DialogLink* link) { link->deleteLater(); });
}

void DialogLink::Run(const Operation& operation) {
  if (QThread::currentThread() == thread()) {
    if (m_pDialog != nullptr) operation(*m_pDialog);
    return;
  }
  // The call is posted to the window thread and the worker waits until the posted call is gone:
  // carried out, or dropped unrun should the window thread end first, so that a worker never
  // waits for a window that will not answer (Qt's blocking connection would).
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

}  // namespace tolvane::ui
