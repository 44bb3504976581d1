#include "cli/report_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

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
constexpr int kAppendFlags = _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT;
constexpr int kStandardOutput = 1;
int OpenFile(const char* path, int flags) {
  return ::_open(path, flags, _S_IREAD | _S_IWRITE);
}
int WriteSome(int fd, const char* data, std::size_t size) {
  return ::_write(fd, data, static_cast<unsigned>(size));
}
void CloseFile(int fd) {
  ::_close(fd);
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
bool MayWrite(const char* path) {
  return ::_access(path, 2) == 0;
}
#else
constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY;
constexpr int kStandardOutput = STDOUT_FILENO;
int OpenFile(const char* path, int flags) {
  return ::open(path, flags, 0666);
}
ssize_t WriteSome(int fd, const char* data, std::size_t size) {
  return ::write(fd, data, size);
}
void CloseFile(int fd) {
  ::close(fd);
}
std::int64_t FileLength(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) ? status.st_size : -1;
}
void TruncateFile(int fd, std::int64_t length) {
  (void)!::ftruncate(fd, length);
}
void LockFile(int fd, bool lock) {
  ::flock(fd, lock ? LOCK_EX : LOCK_UN);
}
bool MayWrite(const char* path) {
  return ::access(path, W_OK) == 0;
}
#endif

std::string SystemText(int error) {
  return error != 0 ? std::strerror(error) : "unknown error";
}

}  // namespace

ReportFile::ReportFile(const std::string& path) {
  if (path == "-") {
    fd_ = kStandardOutput;
    return;
  }
  errno = 0;
  fd_ = OpenFile(path.c_str(), kAppendFlags);
  if (fd_ < 0) {
    error_ = SystemText(errno);
    return;
  }
  owned_ = true;
}

ReportFile::~ReportFile() {
  if (owned_) CloseFile(fd_);
}

void ReportFile::Seal() {
  std::lock_guard lock(mutex_);
  sealed_ = true;
}

std::optional<std::string> ReportFile::Write(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (sealed_) return std::nullopt;
  // Line and line end in one write where the system allows, so that even a run ended by force
  // leaves whole lines only.
  std::string whole(line);
  whole += '\n';
  if (owned_) LockFile(fd_, true);
  const std::int64_t length_before = owned_ ? FileLength(fd_) : -1;
  std::size_t written = 0;
  while (written < whole.size()) {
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
    if (written > 0 && length_before >= 0) TruncateFile(fd_, length_before);
  }
  if (owned_) LockFile(fd_, false);
  return failure;
}

std::optional<std::string> ReportUnusable(const std::string& path) {
  if (path == "-") return std::nullopt;
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (std::filesystem::is_directory(status)) return SystemText(EISDIR);
  if (std::filesystem::exists(status)) {
    if (MayWrite(path.c_str())) return std::nullopt;
    return SystemText(errno);
  }
  // It would be made in its folder.
  const auto folder = std::filesystem::path(path).parent_path();
  if (MayWrite(folder.empty() ? "." : folder.string().c_str())) return std::nullopt;
  return SystemText(errno);
}

}  // namespace tolvane
