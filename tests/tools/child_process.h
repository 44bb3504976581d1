// A program of ours run as a child process, with its standard output and error captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::testing {

using namespace std::chrono_literals;

struct ChildOptions {
  bool as_nobody = false;  // run under the unprivileged user "nobody" (needs root)
  bool terminal = false;   // standard output is a pseudo-terminal of 100 columns
  // Standard output and error are pipes whose reader has gone, as in "| head -1" once head has
  // ended: every write to them fails.
  bool outputs_closed = false;
};

class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv, ChildOptions options = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills a child still running, so that a failed test leaves nothing behind.
  ~ChildProcess();

  // The next line of standard output, without its line end; none if it does not come in time.
  std::optional<std::string> ReadLine(std::chrono::milliseconds patience = 20s);
  void Signal(int signal_number);
  // Closes our end of its standard output, as `| head -1` does once it has its line.
  void CloseOutput();
  bool Running();
  // Waits for the end and collects the rest of both outputs. The exit status, 128 + the signal
  // that ended it, or -1 when it did not end in time (it is killed then).
  int Wait(std::chrono::milliseconds patience = 60s);

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  bool Pump(std::chrono::milliseconds patience);
  bool Reap(bool block);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_, err_;
  std::size_t line_start_ = 0;  // where ReadLine continues in out_
  std::optional<int> status_;
};

struct Finished {
  int status = -1;
  std::string out, err;
};

// Runs a program to its end.
Finished RunToEnd(const std::vector<std::string>& argv, ChildOptions options = {});

}  // namespace tolvane::testing
