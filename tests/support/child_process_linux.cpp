// Children on Linux: started with fork and exec, watched through a pidfd, their outputs read by
// one thread with poll; a write held up, a connection held up and a signal taken told from /proc.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "tests/support/child_process.h"
#include "tests/support/loopback_peer.h"

namespace tolvane::testing {
namespace {

static_assert(kKilledStatus == 128 + SIGKILL);

constexpr uid_t kNobody = 65534;
constexpr char kCloseOutput = 'c', kEnd = 'e';  // what the wake pipe tells the reader

void Tell(int wake_fd, char word) {
  while (::write(wake_fd, &word, 1) < 0 && errno == EINTR) {
  }
}

// Forks on a thread that lasts as long as this program and runs `in_child` in the child, which
// must exec or _exit. A child's parent-death signal comes when the thread that forked it ends, not
// the process: a child started on a test's own short-lived thread would die with that thread.
pid_t ForkOnLastingThread(const std::function<void()>& in_child) {
  struct Lasting {
    std::mutex mutex;
    std::condition_variable changed;
    const std::function<void()>* job = nullptr;
    bool done = false;
    pid_t pid = -1;
  };
  // Never destroyed: its thread waits on it until the program ends.
  static Lasting& lasting = *[] {
    auto* created = new Lasting;
    std::thread([created] {
      std::unique_lock lock(created->mutex);
      for (;;) {
        created->changed.wait(lock, [&] { return created->job != nullptr; });
        created->pid = ::fork();
        if (created->pid == 0) (*created->job)();
        created->job = nullptr;
        created->done = true;
        created->changed.notify_all();
      }
    }).detach();
    return created;
  }();
  static std::mutex one_at_a_time;
  std::lock_guard turn(one_at_a_time);
  std::unique_lock lock(lasting.mutex);
  lasting.job = &in_child;
  lasting.done = false;
  lasting.changed.notify_all();
  lasting.changed.wait(lock, [&] { return lasting.done; });
  return lasting.pid;
}

// Waits until `fd` is readable or the deadline has passed; true when it is readable.
bool AwaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready >= 0 || errno != EINTR) return ready > 0;
  }
}

// Whether a thread of `pid` sleeps in a write to `fd`: /proc/PID/task/TID/syscall names the call a
// sleeping thread is in by its number and its arguments (a running one shows "running").
bool ThreadWaitingToWrite(int pid, int fd) {
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream syscall(task.path() / "syscall");
    long number = -1;
    std::string first_argument;
    if (syscall >> number >> first_argument && (number == SYS_write || number == SYS_writev) &&
        std::stol(first_argument, nullptr, 16) == fd) {
      return true;
    }
  }
  return false;
}

// The inodes of the sockets that `pid` holds open, as "socket:[INODE]" links in /proc/PID/fd.
std::set<std::string> SocketInodes(int pid) {
  std::set<std::string> inodes;
  std::error_code error;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
    if (target.starts_with("socket:[") && target.ends_with("]")) {
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  return inodes;
}

// Whether one of `inodes` is a TCP connection to `remote` (as /proc/net/tcp writes an endpoint:
// the address as the system stores it, in hexadecimal, and the port) whose zero-window probe timer
// runs (timer 4): the peer's window is closed, and bytes wait to be sent.
bool ProbingClosedWindow(const std::set<std::string>& inodes, const std::string& remote) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state, queues, timer, retransmits, uid, timeouts, inode;
    fields >> slot >> local >> peer >> state >> queues >> timer >> retransmits >> uid >> timeouts >>
        inode;
    if (peer == remote && timer.starts_with("04:") && inodes.contains(inode)) return true;
  }
  return false;
}

}  // namespace

ProcessWatch::ProcessWatch(long id) : handle_(static_cast<int>(::syscall(SYS_pidfd_open, id, 0))) {
  if (handle_ < 0) throw std::system_error(errno, std::generic_category(), "pidfd_open");
}

ProcessWatch::~ProcessWatch() {
  if (!AwaitEnd(0ms)) ::syscall(SYS_pidfd_send_signal, handle_, SIGKILL, nullptr, 0);
  ::close(handle_);
}

bool ProcessWatch::AwaitEnd(std::chrono::milliseconds patience) {
  return AwaitReadable(handle_, std::chrono::steady_clock::now() + patience);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, ChildOptions options) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  if (options.terminal) {
    winsize size{};
    size.ws_row = 30;
    size.ws_col = 100;
    if (::openpty(&out_pipe[0], &out_pipe[1], nullptr, nullptr, &size) != 0) {
      throw std::runtime_error("openpty");
    }
    ::fcntl(out_pipe[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(out_pipe[1], F_SETFD, FD_CLOEXEC);
    terminal_ = ::fcntl(out_pipe[0], F_DUPFD_CLOEXEC, 0);  // for Type(): the reader owns the other
  } else if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  if (options.outputs_closed) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    out_pipe[0] = err_pipe[0] = -1;
  }
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  const pid_t parent = ::getpid();
  pid_ = ForkOnLastingThread([&] {
    // Only async-signal-safe calls from here to exec. The program starts as from a shell, with
    // every signal's default action and none blocked, whatever this test program has changed.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const bool typed_into = options.terminal && options.input_path.empty();
    const int input_fd =
        typed_into ? out_pipe[1]
                   : ::open(options.input_path.empty() ? "/dev/null" : options.input_path.c_str(),
                            O_RDONLY);
    if (input_fd < 0) ::_exit(127);
    // A session of its own, whose controlling terminal the typed-into terminal is.
    if (typed_into && (::setsid() < 0 || ::ioctl(input_fd, TIOCSCTTY, 0) != 0)) ::_exit(124);
    ::dup2(input_fd, STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    if (options.as_nobody &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      ::_exit(126);
    }
    // It ends with this program, however that ends (a failed test, a kill), and not before. Set
    // after the change of user, which clears it; a parent already gone is seen here.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(125);
    ::execvp(args[0], args.data());
    ::_exit(127);
  });
  if (pid_ < 0) throw std::runtime_error("fork");
  exit_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (exit_fd_ < 0) {
    ::kill(pid_, SIGKILL);
    Reap(true);
    throw std::runtime_error("pidfd_open");
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  out_.ended = out_fd_ < 0;
  err_.ended = err_fd_ < 0;
  if (options.read_outputs) StartReading();
}

void ChildProcess::StartReading() {
  if (reader_.joinable()) return;
  reader_ = std::thread(&ChildProcess::ReadOutputs, this, out_fd_, err_fd_);
  out_fd_ = err_fd_ = -1;
}

ChildProcess::~ChildProcess() {
  if (!Reap(false)) {
    ::kill(pid_, SIGKILL);
    Reap(true);
  }
  // A grandchild may still hold the outputs open: the reader ends on our word, not on theirs.
  Tell(wake_[1], kEnd);
  if (reader_.joinable()) reader_.join();
  for (const int fd : {out_fd_, err_fd_}) {
    if (fd >= 0) ::close(fd);
  }
  ::close(wake_[0]);
  ::close(wake_[1]);
  if (terminal_ >= 0) ::close(terminal_);
  ::close(exit_fd_);
}

// Appends what each output brings until both have ended or it is told to end; owns both ends.
void ChildProcess::ReadOutputs(int out_fd, int err_fd) {
  const auto end_output = [&](int& fd) {
    ::close(fd);
    End(&fd == &out_fd ? out_ : err_);
    fd = -1;
  };
  char buffer[65536];
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd entries[3] = {{wake_[0], POLLIN, 0}, {out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    if (::poll(entries, 3, -1) < 0) continue;  // EINTR
    if (entries[0].revents != 0) {
      char word = kEnd;
      if (::read(wake_[0], &word, 1) == 1 && word == kCloseOutput) {
        if (out_fd >= 0) end_output(out_fd);
        continue;
      }
      break;
    }
    for (auto [fd, into, entry] :
         {std::tuple{&out_fd, &out_, &entries[1]}, std::tuple{&err_fd, &err_, &entries[2]}}) {
      if (*fd < 0 || entry->revents == 0) continue;
      const ssize_t got = ::read(*fd, buffer, sizeof buffer);
      if (got > 0) {
        Append(*into, buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {  // a terminal whose other side closed says EIO
        end_output(*fd);
      }
    }
  }
  for (int* fd : {&out_fd, &err_fd}) {
    if (*fd >= 0) end_output(*fd);
  }
}

bool ChildProcess::Reap(bool block) {
  if (status_) return true;
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done != pid_) return false;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

void ChildProcess::Signal(int signal_number) {
  if (!Reap(false)) ::kill(pid_, signal_number);
}

void ChildProcess::Interrupt() {
  Signal(SIGINT);
}

void ChildProcess::Kill() {
  Signal(SIGKILL);
}

void ChildProcess::Type(std::string_view keys) {
  if (terminal_ < 0) throw std::logic_error("the child has no terminal to type into");
  while (!keys.empty()) {
    const ssize_t written = ::write(terminal_, keys.data(), keys.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) throw std::system_error(errno, std::generic_category(), "typing");
    keys.remove_prefix(static_cast<std::size_t>(written));
  }
}

void ChildProcess::CloseOutput() {
  StartReading();
  Tell(wake_[1], kCloseOutput);
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return out_.ended; });
}

bool ChildProcess::Running() {
  return !Reap(false);
}

long ChildProcess::id() const {
  return pid_;
}

bool ChildProcess::WaitUntilOutputBlocked(std::chrono::milliseconds patience) {
  if (out_fd_ < 0) throw std::logic_error("standard output is being read");
  const int capacity = ::fcntl(out_fd_, F_GETPIPE_SZ);
  // Less room left than a page, and a thread waits until there is room for what it writes.
  return AwaitState(patience, [&] {
    int queued = 0;
    return ::ioctl(out_fd_, FIONREAD, &queued) == 0 && queued > capacity - 4096 &&
           ThreadWaitingToWrite(pid_, STDOUT_FILENO);
  });
}

bool ChildProcess::WaitUntilSendingHeldUp(const std::string& address, std::uint16_t port,
                                          std::chrono::milliseconds patience) {
  // The address's bytes in network order, read as one number of this machine.
  const std::uint32_t host_order = LoopbackAddress(address);
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(host_order >> 24), static_cast<unsigned char>(host_order >> 16),
      static_cast<unsigned char>(host_order >> 8), static_cast<unsigned char>(host_order)};
  std::uint32_t stored;
  std::memcpy(&stored, bytes, sizeof stored);
  char remote[16];
  std::snprintf(remote, sizeof remote, "%08X:%04X", stored, port);
  return AwaitState(patience, [&] { return ProbingClosedWindow(SocketInodes(pid_), remote); });
}

bool ChildProcess::WaitUntilSignalTaken(int signal_number, std::chrono::milliseconds patience) {
  // A signal sent to the process is pending for it (ShdPnd) until one of its threads takes it.
  return AwaitState(patience, [&] {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("ShdPnd:")) {
        return (std::stoull(line.substr(7), nullptr, 16) >> (signal_number - 1) & 1) == 0;
      }
    }
    return false;
  });
}

bool ChildProcess::AwaitState(std::chrono::milliseconds patience,
                              const std::function<bool()>& reached) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline && Running()) {
    if (reached()) return true;
    // No event tells of a write held up, a closed window or a signal taken: looked at again every
    // 10 ms, or at once if the child ends.
    pollfd ended{exit_fd_, POLLIN, 0};
    ::poll(&ended, 1, 10);
  }
  return false;
}

bool ChildProcess::AwaitExit(std::chrono::steady_clock::time_point deadline) {
  // The pidfd is readable once the child has ended: reaping it then does not wait.
  return Reap(false) || (AwaitReadable(exit_fd_, deadline) && Reap(true));
}

bool ChildProcess::WaitForExitUnread(std::chrono::milliseconds patience) {
  return AwaitExit(std::chrono::steady_clock::now() + patience);
}

int ChildProcess::Wait(std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  StartReading();
  AwaitOutputsEnded(deadline);
  if (!AwaitExit(deadline)) {
    ::kill(pid_, SIGKILL);
    Reap(true);
    return -1;
  }
  return *status_;
}

}  // namespace tolvane::testing
