#include "cli/interrupts.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "cli/cli_options.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

namespace tolvane {
namespace {

std::mutex callback_mutex;
std::function<void()> callback;
std::atomic<int> interrupts{0};

// The first interrupt calls back; any later one ends the process at once.
void Interrupted() {
  if (interrupts.fetch_add(1) > 0) std::_Exit(kExitInterrupted);
  std::lock_guard lock(callback_mutex);
  if (callback) callback();
}

#ifdef _WIN32
// Windows runs this on a new thread of its own for each Ctrl-C, Ctrl-Break or console close.
BOOL WINAPI OnConsoleControl(DWORD event) {
  Interrupted();
  // After a closed console, a logoff or a shutdown, the process ends as soon as this returns:
  // it waits instead, so that the run writes its lines and its summary and ends itself (the
  // system allows a few seconds for that).
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    ::Sleep(INFINITE);
  }
  return TRUE;
}
#endif

void CallNothing() {
  std::lock_guard lock(callback_mutex);
  callback = nullptr;
}

}  // namespace

InterruptWatch::InterruptWatch(std::function<void()> on_interrupt) {
  {
    std::lock_guard lock(callback_mutex);
    callback = std::move(on_interrupt);
  }
#ifdef _WIN32
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
#else
  // Blocked here and so in every thread started later; only the watcher's sigwait takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);  // the terminal or the session closed
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    std::thread([signals] {
      for (;;) {
        int signal_number = 0;
        if (sigwait(&signals, &signal_number) == 0) Interrupted();
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the signals end the process as they would without us.
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  }
#endif
}

InterruptWatch::~InterruptWatch() {
  CallNothing();
}

InterruptWatch::Redirected InterruptWatch::Redirect(std::function<void()> on_interrupt) {
  std::lock_guard lock(callback_mutex);
  callback = std::move(on_interrupt);
  return Redirected();
}

InterruptWatch::Redirected::~Redirected() {
  CallNothing();
}

}  // namespace tolvane
