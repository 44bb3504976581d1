// Ctrl-C, SIGTERM and SIGHUP (on Windows Ctrl-C, Ctrl-Break and a closed console) for a run that
// must end tidily: the first calls back on a thread of its own, a second ends the process at once.
// The callback must not wait for anything that a stalled writer may hold.
#pragma once

#include <functional>

namespace tolvane {

// Watches from its construction to its destruction. Construct it before any other thread starts, so
// that no thread but the watcher takes these signals. `on_interrupt` runs at most once, on the
// watcher's thread.
class InterruptWatch {
 public:
  explicit InterruptWatch(std::function<void()> on_interrupt);
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  // A later interrupt calls nothing; a second one still ends the process.
  ~InterruptWatch();

  // While it lasts, an interrupt calls the function given to Redirect instead; after it, nothing.
  class Redirected {
   public:
    Redirected(const Redirected&) = delete;
    Redirected& operator=(const Redirected&) = delete;
    ~Redirected();

   private:
    friend class InterruptWatch;
    Redirected() = default;
  };
  // Waits for a callback under way, which may end the process before this returns.
  [[nodiscard]] Redirected Redirect(std::function<void()> on_interrupt);
};

}  // namespace tolvane
