/*
 * Runs a program as a child, with standard input from /dev/null and its standard output and error
 * captured. It can optionally run through a pseudo-terminal, as the unprivileged user, or with no
 * reader. Output builds up in out_ and err_ as Pump reads it; ReadLine hands out out_ a line at a
 * time, and Wait drains both outputs before reaping. Reap caches the exit status, so the child is
 * waited for only once, and the destructor kills whatever is still running.
 */
#include "tests/tools/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tolvane::testing {
namespace {

constexpr uid_t kNobody = 65534;

using Clock = std::chrono::steady_clock;

// Rounded up, so 0.3 ms left becomes a 1 ms wait rather than a 0 ms poll that would spin; the
// result is never negative.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, ChildOptions options) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (options.terminal) {
    winsize size{};
    size.ws_row = 30;
    size.ws_col = 100;
    if (::openpty(&out_pipe[0], &out_pipe[1], nullptr, nullptr, &size) != 0) {
      throw std::runtime_error("openpty");
    }
    ::fcntl(out_pipe[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(out_pipe[1], F_SETFD, FD_CLOEXEC);
  } else if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  // Closing the read ends before the fork makes every write by the child fail with a broken pipe.
  if (options.outputs_closed) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    out_pipe[0] = err_pipe[0] = -1;
  }
  // Built before the fork, since allocating in the child between fork and exec is not
  // async-signal-safe.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec. The program starts as from a shell, with
    // every signal's default action, whatever this test program has changed.
    ::signal(SIGPIPE, SIG_DFL);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    // Groups, then group, then user, in that order: once the user is changed, the other two can no
    // longer be changed. Exit 126 tells a failed change apart from 127, a failed exec.
    if (options.as_nobody &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      ::_exit(126);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // With the write ends closed just above, a read here sees the end of output once the child
  // closes its own ends.
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
}

ChildProcess::~ChildProcess() {
  // Killed and waited for only when still running, because a reaped child's pid may already belong
  // to another process.
  if (!Reap(false)) {
    ::kill(pid_, SIGKILL);
    Reap(true);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool ChildProcess::Reap(bool block) {
  if (status_) return true;
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done != pid_) return false;
  // 128 plus the signal, as shells report it: SIGKILL (9) gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

// Reads what is there from both outputs, waiting up to `patience` for something; false when
// both have ended.
bool ChildProcess::Pump(std::chrono::milliseconds patience) {
  pollfd entries[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (out_fd_ < 0 && err_fd_ < 0) return false;
  // A timeout reports the outputs as still open. Poll skips any entry whose descriptor is
  // negative.
  if (::poll(entries, 2, static_cast<int>(patience.count())) <= 0) return true;
  char buffer[65536];
  for (auto [fd, into] : {std::pair{&out_fd_, &out_}, std::pair{&err_fd_, &err_}}) {
    const pollfd& entry = fd == &out_fd_ ? entries[0] : entries[1];
    if (*fd < 0 || entry.revents == 0) continue;
    // At most one read of 64 KiB per output per call; ReadLine and Wait call again for more.
    const ssize_t got = ::read(*fd, buffer, sizeof buffer);
    if (got > 0) {
      into->append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {  // a terminal whose other side closed says EIO
      ::close(*fd);
      *fd = -1;
    }
  }
  return out_fd_ >= 0 || err_fd_ >= 0;
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  for (;;) {
    const auto end = out_.find('\n', line_start_);
    if (end != std::string::npos) {
      std::string line = out_.substr(line_start_, end - line_start_);
      line_start_ = end + 1;
      return line;
    }
    // A line already buffered is returned even after the output has ended.
    if (Clock::now() >= deadline || out_fd_ < 0) return std::nullopt;
    Pump(std::chrono::milliseconds(RemainingMs(deadline)));
  }
}

void ChildProcess::Signal(int signal_number) {
  // No signal goes to a reaped child, whose pid may since belong to another process.
  if (!Reap(false)) ::kill(pid_, signal_number);
}

void ChildProcess::CloseOutput() {
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
}

bool ChildProcess::Running() {
  return !Reap(false);
}

int ChildProcess::Wait(std::chrono::milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  // The outputs are drained first, so a child blocked on a full pipe can finish. The loop then
  // waits for the exit in 10 ms steps until the same deadline.
  while (Clock::now() < deadline && Pump(std::chrono::milliseconds(RemainingMs(deadline)))) {
  }
  while (!Reap(false) && Clock::now() < deadline) {
    ::usleep(10'000);
  }
  if (!Reap(false)) {
    ::kill(pid_, SIGKILL);
    Reap(true);
    return -1;
  }
  return *status_;
}

Finished RunToEnd(const std::vector<std::string>& argv, ChildOptions options) {
  ChildProcess child(argv, options);
  Finished finished;
  // Uses the default patience of 60 s; a program still running then is killed, and the status is
  // -1.
  finished.status = child.Wait();
  finished.out = child.out();
  finished.err = child.err();
  return finished;
}

}  // namespace tolvane::testing
