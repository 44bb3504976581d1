/*
 * Keeps, under one mutex, what the run is doing and which instruments it has, so that
 * EndInterrupted can report both from the watcher's thread before the process exits with
 * kExitInterrupted.
 */
#include "cli/run_stage.h"

#include <cstdlib>

#include "cli/cli_options.h"
#include "cli/console.h"

namespace tolvane {

void RunStage::Doing(std::string what) {
  std::lock_guard lock(mutex_);
  doing_ = std::move(what);
}

void RunStage::Known(const std::vector<Instrument>& instruments) {
  std::lock_guard lock(mutex_);
  instruments_ = instruments;
}

void RunStage::EndInterrupted() {
  // Locked and never unlocked: the process ends below, so a run thread that calls Doing or Known
  // now simply waits.
  mutex_.lock();
  Console console(progress_, false);
  console.Err("tolvane-cli: interrupted while " + doing_ + "; nothing was sent");
  if (!instruments_.empty()) {
    for (Instrument& instrument : instruments_) {
      instrument.held_back = Instrument::HeldBack::kByInterrupt;
      instrument.message = "the run was interrupted";
    }
    PrintSummary(console, instruments_);
  }
  // _Exit flushes nothing, so every C stream is flushed here first.
  std::fflush(nullptr);
  std::_Exit(kExitInterrupted);
}

}  // namespace tolvane
