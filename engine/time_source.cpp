/*
 * Supplies the process-wide steady-clock TimeSource, kept in one function-local static.
 */
#include "engine/time_source.h"

#include <thread>

namespace tolvane {
namespace {

class SteadyTime final : public TimeSource {
 public:
  Clock::time_point Now() override { return Clock::now(); }
  void Sleep(std::chrono::milliseconds pause) override { std::this_thread::sleep_for(pause); }
};

}  // namespace

TimeSource& SystemTime() {
  // Built on first call, and C++ makes that initialisation thread-safe.
  static SteadyTime time;
  return time;
}

}  // namespace tolvane
