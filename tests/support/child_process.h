// A program of ours run as a child process, with its standard output and error captured. A thread
// of its own reads both all the time, so that a child is never held up by a full pipe while its
// test or benchmark is busy elsewhere.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::testing {

using namespace std::chrono_literals;

struct ChildOptions {
  bool as_nobody = false;  // run under the unprivileged user "nobody" (needs root)
  bool terminal = false;   // standard output is a pseudo-terminal of 100 columns
  // Standard output and error are pipes whose reader has gone, as in "| head -1" once head has
  // ended: every write to them fails.
  bool outputs_closed = false;
  std::string input_path = "/dev/null";  // what it reads as standard input
  // False: nothing reads its outputs until it is waited for, as under a reader that has stalled,
  // so that a pipe fills up.
  bool read_outputs = true;
};

class ChildProcess {
 public:
  // The program is looked up on PATH when `argv[0]` has no slash.
  explicit ChildProcess(const std::vector<std::string>& argv, ChildOptions options = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills a child still running, so that a failed test leaves nothing behind.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The next line of standard output, without its line end; none if it does not come in time.
  std::optional<std::string> ReadLine(std::chrono::milliseconds patience = 20s);
  void Signal(int signal_number);
  // Closes our end of its standard output, as `| head -1` does once it has its line.
  void CloseOutput();
  bool Running();
  // With read_outputs false: waits until the child is held up writing to its standard output,
  // whose pipe nothing reads: the pipe is full and one of its threads waits in a write to a pipe.
  // False when that does not come in time.
  bool WaitUntilOutputBlocked(std::chrono::milliseconds patience = 60s);
  // Waits for the end without reading its outputs; false when it did not end in time.
  bool WaitForExitUnread(std::chrono::milliseconds patience = 60s);
  // Waits for the end and collects the rest of both outputs. The exit status, 128 + the signal
  // that ended it, or -1 when it did not end in time (it is killed then).
  int Wait(std::chrono::milliseconds patience = 60s);
  // User and system time the child used; known once it has been waited for.
  double cpu_seconds() const { return cpu_seconds_; }

  // Everything read from each output so far.
  std::string out() const;
  std::string err() const;

 private:
  void StartReading();
  void ReadOutputs(int out_fd, int err_fd);
  bool Reap(bool block);

  pid_t pid_ = -1;
  std::optional<int> status_;
  double cpu_seconds_ = 0;

  int out_fd_ = -1, err_fd_ = -1;  // ours until the reader takes them
  int wake_[2] = {-1, -1};         // tells the reader to close standard output, or to end
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;
  bool out_ended_ = false, err_ended_ = false;
  std::size_t line_start_ = 0;  // where ReadLine continues in out_
};

struct Finished {
  int status = -1;
  std::string out, err;
};

// Runs a program to its end.
Finished RunToEnd(const std::vector<std::string>& argv, ChildOptions options = {});

}  // namespace tolvane::testing
