// Where the engine's waits read the time: the system's steady clock, or a test's own clock that
// moves only when told, so that limits of seconds are tested without waiting for them.
#pragma once

#include <chrono>

namespace tolvane {

class TimeSource {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~TimeSource() = default;
  virtual Clock::time_point Now() = 0;
  // A pause with nothing to watch: the system's sleep, or a test clock's step forward.
  virtual void Sleep(std::chrono::milliseconds pause) = 0;
};

// The system's steady clock; one instance serves every thread.
TimeSource& SystemTime();

}  // namespace tolvane
