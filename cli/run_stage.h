// Where a run stands before anything is sent, for an interrupt that comes then (Ctrl-C while an
// input is awaited, or while the image is hashed): the run ends at once with 130, saying what it
// was doing, with the summary of the instruments known by then, none of them started.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "cli/summary.h"

namespace tolvane {

class RunStage {
 public:
  // The summary goes to `progress`, where the run's progress lines go.
  explicit RunStage(std::FILE* progress) : progress_(progress) {}

  // What the run is doing now, as the words after "interrupted while".
  void Doing(std::string what);
  // Every instrument of the run, once all of them are known.
  void Known(const std::vector<Instrument>& instruments);

  // On the interrupt watcher's thread. The stage stays locked, so that the run does nothing more.
  [[noreturn]] void EndInterrupted();

 private:
  std::FILE* const progress_;
  std::mutex mutex_;
  std::string doing_ = "checking the inputs";
  std::vector<Instrument> instruments_;
};

}  // namespace tolvane
