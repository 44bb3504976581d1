/*
 * Writes report lines to a file opened for appending or to standard output, with one mutex-guarded
 * write per line. Open chooses the descriptor: "-" means standard output, which is never locked,
 * truncated or closed, and any other path goes through OpenForAppending and is owned. Write locks
 * the whole file against other processes, notes its length, loops until the line is out, and on a
 * partial write truncates back to that length. After Seal, every Write returns at once. The
 * helpers above hide the differences between the Windows run time and POSIX.
 */
#include "cli/report_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "cli/input_files.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/file.h>
#include <unistd.h>
#endif

namespace tolvane {
namespace {

// The few file calls of the report, as each platform's run time spells them.
#ifdef _WIN32
constexpr int kStandardOutput = 1;
int WriteSome(int fd, const char* data, std::size_t size) {
  return ::_write(fd, data, static_cast<unsigned>(size));
}
std::int64_t FileLength(int fd) {
  return ::_filelengthi64(fd);
}
void TruncateFile(int fd, std::int64_t length) {
  ::_chsize_s(fd, length);
}
// A whole-file lock that another tolvane-cli appending to the same report waits for.
void LockFile(int fd, bool lock) {
  const auto file = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  OVERLAPPED whole{};
  if (lock) {
    ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole);
  } else {
    ::UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
  }
}
#else
constexpr int kStandardOutput = STDOUT_FILENO;
ssize_t WriteSome(int fd, const char* data, std::size_t size) {
  return ::write(fd, data, size);
}
std::int64_t FileLength(int fd) {
  struct stat status {};
  // -1 for anything but a regular file, so that Write never truncates a pipe or a device.
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) ? status.st_size : -1;
}
void TruncateFile(int fd, std::int64_t length) {
  (void)!::ftruncate(fd, length);
}
void LockFile(int fd, bool lock) {
  ::flock(fd, lock ? LOCK_EX : LOCK_UN);
}
#endif

std::string SystemText(int error) {
  // A write that returned 0 leaves errno at 0, which strerror would word as no error at all.
  return error != 0 ? std::strerror(error) : "unknown error";
}

}  // namespace

bool ReportFile::Open(const std::string& path) {
  if (path == "-") {
    fd_ = kStandardOutput;
    return true;
  }
  OpenedFile opened = OpenForAppending(path, true);
  fd_ = opened.fd;
  error_ = std::move(opened.error);
  // Only a descriptor this object opened is locked around writes and closed by the destructor.
  owned_ = fd_ >= 0;
  return owned_;
}

ReportFile::~ReportFile() {
  if (owned_) CloseDescriptor(fd_);
}

void ReportFile::Seal() {
  std::lock_guard lock(mutex_);
  sealed_ = true;
}

std::optional<std::string> ReportFile::Write(std::string_view line) {
  std::lock_guard lock(mutex_);
  // After Seal the line is dropped and no failure is reported for it.
  if (sealed_) return std::nullopt;
  // Line and line end in one write where the system allows, so that even a run ended by force
  // leaves whole lines only.
  std::string whole(line);
  whole += '\n';
  // The lock comes before the length is read, so that another process's line cannot land between
  // the measured length and this write.
  if (owned_) LockFile(fd_, true);
  const std::int64_t length_before = owned_ ? FileLength(fd_) : -1;
  std::size_t written = 0;
  while (written < whole.size()) {
    // Cleared on each pass, so that a count of 0 with no error set gives "unknown error" rather
    // than a stale errno.
    errno = 0;
    const auto count = WriteSome(fd_, whole.data() + written, whole.size() - written);
    if (count > 0) {
      written += static_cast<std::size_t>(count);
    } else if (errno != EINTR) {
      break;
    }
  }
  std::optional<std::string> failure;
  if (written != whole.size()) {
    failure = SystemText(errno);
    // Only this write's bytes are cut off: a 100-byte file with 20 of a 60-byte line written goes
    // back to 100 bytes. Nothing is cut when nothing was written or the target is not a regular
    // file.
    if (written > 0 && length_before >= 0) TruncateFile(fd_, length_before);
  }
  if (owned_) LockFile(fd_, false);
  return failure;
}

std::optional<std::string> ReportUnusable(const std::string& path) {
  if (path == "-") return std::nullopt;
  OpenedFile opened = OpenForAppending(path, false);
  if (opened.error.empty()) return std::nullopt;
  return std::move(opened.error);
}

}  // namespace tolvane
