// The service's system calls on POSIX. The stop signals are installed without SA_RESTART so that
// a wait returns at once with EINTR.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "service_platform.h"

namespace tolvane::service_platform {
namespace {

// Set by the signal handler, read by every thread.
std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void OnStopSignal(int) {
  stop_requested = true;
}

int Descriptor(std::intptr_t handle) {
  return static_cast<int>(handle);
}

std::string LastError() {
  return std::strerror(errno);
}

mode_t CurrentUmask() {
  static const mode_t mask = [] {
    const mode_t current = ::umask(022);
    ::umask(current);
    return current;
  }();
  return mask;
}

// An unnamed file in `dir`, named later through /proc/self/fd; -1 where the system or the file
// system cannot make one.
int OpenUnnamed(const std::string& dir) {
#ifdef O_TMPFILE
  static const bool proc_mounted = ::access("/proc/self/fd", X_OK) == 0;
  if (proc_mounted) return ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
#endif
  (void)dir;
  return -1;
}

bool WriteAll(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = ENOSPC;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

const char kPathSeparator = '/';

void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a wait returns at once with EINTR
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);  // a closed terminal
  ::signal(SIGPIPE, SIG_IGN);             // a closed standard output fails the write instead
  ::signal(SIGXFSZ, SIG_IGN);             // so does a file that reached the size limit
}

bool StopRequested() {
  return stop_requested;
}

bool IncomingFile::Create(const std::string& dir, std::string& error) {
  Discard();
  path_.clear();
  int fd = OpenUnnamed(dir);
  if (fd < 0) {
    // A named file instead, locked while it lives so that RemoveStaleIncoming leaves it alone.
    path_ = dir + "/" + std::string(kIncomingPrefix) + "XXXXXX";
    fd = ::mkostemp(path_.data(), O_CLOEXEC);
    if (fd < 0) {
      error = LastError();
      return false;
    }
    ::flock(fd, LOCK_EX);
    // mkostemp makes the file private; a stored image gets the usual mode instead.
    ::fchmod(fd, 0666 & ~CurrentUmask());
  }
  handle_ = fd;
  return true;
}

bool IncomingFile::Write(std::span<const char> bytes, std::string& error) {
  if (WriteAll(Descriptor(handle_), bytes)) return true;
  error = LastError();
  return false;
}

IncomingFile::Published IncomingFile::PublishAs(const std::string& path, std::string& error) {
  const bool linked = path_.empty()
                          ? ::linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(handle_)).c_str(),
                                     AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0
                          : ::link(path_.c_str(), path.c_str()) == 0;
  if (linked) return Published::kDone;
  if (errno == EEXIST) return Published::kNameTaken;
  error = LastError();
  return Published::kFailed;
}

void IncomingFile::Discard() {
  if (handle_ == kNoHandle) return;
  if (!path_.empty()) ::unlink(path_.c_str());
  ::close(Descriptor(handle_));
  handle_ = kNoHandle;
}

std::vector<std::string> RemoveStaleIncoming(const std::string& dir) {
  std::vector<std::string> removed;
  DIR* const folder = ::opendir(dir.c_str());
  if (folder == nullptr) return removed;
  const int folder_fd = ::dirfd(folder);
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view name = entry->d_name;
    // Only regular files that no running service holds locked: never a link, a device or a FIFO,
    // and nothing is opened before it is known to be a plain file.
    struct stat status {};
    if (!name.starts_with(kIncomingPrefix) ||
        ::fstatat(folder_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode)) {
      continue;
    }
    const int fd =
        ::openat(folder_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlinkat(folder_fd, entry->d_name, 0) == 0) {
      removed.push_back(dir + "/" + entry->d_name);
    }
    ::close(fd);
  }
  ::closedir(folder);
  return removed;
}

}  // namespace tolvane::service_platform
