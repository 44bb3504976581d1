// A program of ours run as a child process, with its standard output and error captured. Threads
// of its own read both all the time, so that a child is never held up by a full pipe while its
// test or benchmark is busy elsewhere.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvane::testing {

using namespace std::chrono_literals;

// The exit status of a child that Kill() ended: what a shell reports for SIGKILL, on Windows too.
inline constexpr int kKilledStatus = 137;

struct ChildOptions {
  std::string input_path;  // what it reads as standard input; empty for nothing at all
#ifndef _WIN32
  bool as_nobody = false;  // run under the unprivileged user "nobody" (needs root)
  // Standard output is a pseudo-terminal of 100 columns; without an input_path standard input is
  // too, the controlling terminal of a session of its own, that Type() types into.
  bool terminal = false;
  // Standard output and error are pipes whose reader has gone, as in "| head -1" once head has
  // ended: every write to them fails.
  bool outputs_closed = false;
  // False: nothing reads its outputs until it is waited for, as under a reader that has stalled,
  // so that a pipe fills up.
  bool read_outputs = true;
#endif
};

class ChildProcess {
 public:
  // The program is looked up on PATH when `argv[0]` names no folder.
  explicit ChildProcess(const std::vector<std::string>& argv, ChildOptions options = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills a child still running, so that a failed test leaves nothing behind. A child also ends
  // when this program ends, however it ends: it is killed with it.
  ~ChildProcess();

  // The next line of standard output, without its line end; none if it does not come in time.
  // On Windows a CR LF pair reads as LF, in both outputs, as a console shows it.
  std::optional<std::string> ReadLine(std::chrono::milliseconds patience = 20s);
  // Ends it at once, with no chance to clean up: SIGKILL, or TerminateProcess.
  void Kill();
  bool Running();
  // Waits for the end and collects the rest of both outputs. The exit status, 128 + the signal
  // that ended it, or -1 when it did not end in time (it is killed then).
  int Wait(std::chrono::milliseconds patience = 60s);

#ifndef _WIN32
  // Wine passes no console control event from one program to another: Ctrl-C and its kin are
  // sent on POSIX only.
  void Signal(int signal_number);
  void Interrupt();  // Ctrl-C
  // With terminal: types `keys` into its terminal, as at its keyboard.
  void Type(std::string_view keys);
  // Closes our end of its standard output, as `| head -1` does once it has its line.
  void CloseOutput();
  // With read_outputs false: waits until the child is held up writing to its standard output,
  // whose pipe nothing reads: the pipe is full, and one of its threads waits in a write to it.
  // False when that does not come in time.
  bool WaitUntilOutputBlocked(std::chrono::milliseconds patience = 60s);
  // Waits until a connection of the child's to `address`:`port` holds bytes that the peer has no
  // room for: its TCP probes the peer's closed window (the zero-window probe timer that
  // /proc/net/tcp shows). False when the child ends or that does not come in time.
  bool WaitUntilSendingHeldUp(const std::string& address, std::uint16_t port,
                              std::chrono::milliseconds patience = 60s);
  // After Signal(): waits until a thread of the child has taken the signal, which is no longer
  // pending for the process. False when the child ends first or that does not come in time.
  bool WaitUntilSignalTaken(int signal_number, std::chrono::milliseconds patience = 60s);
  // Waits for the end without reading its outputs; false when it did not end in time.
  bool WaitForExitUnread(std::chrono::milliseconds patience = 60s);
#endif

  // Its process id, as the system shows it.
  long id() const;
  // Everything read from each output so far.
  std::string out() const;
  std::string err() const;

 private:
  // Each output as its reader fills it.
  struct Output {
    std::string text;
    bool ended = false;
  };
  void Append(Output& output, const char* bytes, std::size_t size);
  void End(Output& output);
  bool Reap(bool block);
  // Waits until both outputs have ended or the deadline has passed.
  void AwaitOutputsEnded(std::chrono::steady_clock::time_point deadline);
  void StartReading();

  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Output out_, err_;
  std::size_t line_start_ = 0;  // where ReadLine continues in out_

#ifdef _WIN32
  void ReadOutput(void* pipe, Output& output);
  void* process_ = nullptr;  // HANDLEs
  void* out_pipe_ = nullptr;
  void* err_pipe_ = nullptr;
  std::thread out_reader_, err_reader_;
#else
  void ReadOutputs(int out_fd, int err_fd);
  // Waits until the child has ended or the deadline has passed; true when it has ended.
  bool AwaitExit(std::chrono::steady_clock::time_point deadline);
  // Waits until `reached` holds while the child runs; false when it ends or time runs out.
  bool AwaitState(std::chrono::milliseconds patience, const std::function<bool()>& reached);
  int pid_ = -1;
  int exit_fd_ = -1;               // a pidfd: readable once the child has ended
  int out_fd_ = -1, err_fd_ = -1;  // ours until the reader takes them
  int wake_[2] = {-1, -1};         // tells the reader to close standard output, or to end
  int terminal_ = -1;              // the terminal's side that Type() writes to
  std::thread reader_;
#endif
};

// A process that is not our child (one that a child started, say), known by its id: waits for its
// end, and ends it when let go of while it still runs.
class ProcessWatch {
 public:
  explicit ProcessWatch(long id);
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;
  ~ProcessWatch();

  // True once it has ended; false when it did not end in time.
  bool AwaitEnd(std::chrono::milliseconds patience);

 private:
#ifdef _WIN32
  void* handle_;
#else
  int handle_;  // a pidfd
#endif
};

struct Finished {
  int status = -1;
  std::string out, err;
};

// Runs a program to its end.
Finished RunToEnd(const std::vector<std::string>& argv, ChildOptions options = {});

}  // namespace tolvane::testing
