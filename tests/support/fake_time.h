// A clock that moves only when a wait of the code under test asks it to: a limit of a minute is
// reached in no time, and how long something took is exactly the waits it made.
#pragma once

#include <chrono>
#include <mutex>

#include "engine/time_source.h"

namespace tolvane::testing {

class FakeTime final : public TimeSource {
 public:
  Clock::time_point Now() override {
    const std::lock_guard lock(mutex_);
    return now_;
  }
  void Sleep(std::chrono::milliseconds pause) override { Advance(pause); }

  void Advance(Clock::duration by) {
    const std::lock_guard lock(mutex_);
    now_ += by;
  }
  // How far the clock has moved since it was made.
  Clock::duration elapsed() {
    const std::lock_guard lock(mutex_);
    return now_ - Clock::time_point{};
  }

 private:
  std::mutex mutex_;
  Clock::time_point now_{};
};

}  // namespace tolvane::testing
