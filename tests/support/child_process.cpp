/*
 * Keeps what the reader threads take from the child's outputs, guarded by mutex_: each append or
 * end of an output wakes every waiter on changed_, so ReadLine and AwaitOutputsEnded recheck their
 * conditions, and out() and err() hand back copies taken under the lock.
 */
#include "tests/support/child_process.h"

namespace tolvane::testing {

void ChildProcess::Append(Output& output, const char* bytes, std::size_t size) {
  std::lock_guard lock(mutex_);
  output.text.append(bytes, size);
  changed_.notify_all();
}

void ChildProcess::End(Output& output) {
  std::lock_guard lock(mutex_);
  output.ended = true;
  changed_.notify_all();
}

void ChildProcess::AwaitOutputsEnded(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return out_.ended && err_.ended; });
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds patience) {
  StartReading();
  std::unique_lock lock(mutex_);
  std::size_t end = std::string::npos;
  changed_.wait_for(lock, patience, [&] {
    end = out_.text.find('\n', line_start_);
    return end != std::string::npos || out_.ended;
  });
  // Text after the last line end is never returned once the output has ended; a timeout also
  // returns nothing and leaves line_start_ where it was.
  if (end == std::string::npos) return std::nullopt;
  std::string line = out_.text.substr(line_start_, end - line_start_);
  line_start_ = end + 1;
  return line;
}

std::string ChildProcess::out() const {
  std::lock_guard lock(mutex_);
  return out_.text;
}

std::string ChildProcess::err() const {
  std::lock_guard lock(mutex_);
  return err_.text;
}

Finished RunToEnd(const std::vector<std::string>& argv, ChildOptions options) {
  ChildProcess child(argv, options);
  Finished finished;
  finished.status = child.Wait();
  finished.out = child.out();
  finished.err = child.err();
  return finished;
}

}  // namespace tolvane::testing
