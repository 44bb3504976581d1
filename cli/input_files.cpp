#include "cli/input_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

namespace tolvane {
namespace {

std::string SystemText(int error) {
  return error != 0 ? std::strerror(error) : "unknown error";
}

std::string NotRegular(const char* kind) {
  return std::string(kind) + ", not a regular file";
}

// The few file calls, as each platform's run time spells them. POSIX opens without waiting, so
// that a FIFO never holds up an open; Windows has no open that waits.
#ifdef _WIN32
using FileStatus = struct _stat64;
constexpr int kReadFlags = _O_RDONLY | _O_BINARY | _O_NOINHERIT;
constexpr int kAppendFlags = _O_WRONLY | _O_APPEND | _O_BINARY | _O_NOINHERIT;
constexpr int kMakeFlags = kAppendFlags | _O_CREAT | _O_EXCL;
int OpenFile(const std::string& path, int flags) {
  return ::_open(path.c_str(), flags, _S_IREAD | _S_IWRITE);
}
bool StatusOfPath(const std::string& path, FileStatus& status) {
  return ::_stat64(path.c_str(), &status) == 0;
}
bool StatusOfDescriptor(int fd, FileStatus& status) {
  return ::_fstat64(fd, &status) == 0;
}
std::optional<std::string> Irregular(const FileStatus& status) {
  switch (status.st_mode & _S_IFMT) {
    case _S_IFREG:
      return std::nullopt;
    case _S_IFDIR:
      return NotRegular("a folder");
    case _S_IFCHR:
      return NotRegular("a device");
    case _S_IFIFO:
      return NotRegular("a pipe");
  }
  return "not a regular file";
}
void Blocking(int) {}
bool FolderTakesNewFile(const std::string& folder) {
  return ::_access(folder.c_str(), 2) == 0;
}
#else
using FileStatus = struct stat;
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
// O_EXCL: never through a symbolic link, not even one made after the look at the path.
constexpr int kMakeFlags = kAppendFlags | O_CREAT | O_EXCL;
int OpenFile(const std::string& path, int flags) {
  return ::open(path.c_str(), flags, 0666);
}
bool StatusOfPath(const std::string& path, FileStatus& status) {
  return ::stat(path.c_str(), &status) == 0;
}
bool StatusOfDescriptor(int fd, FileStatus& status) {
  return ::fstat(fd, &status) == 0;
}
std::optional<std::string> Irregular(const FileStatus& status) {
  if (S_ISREG(status.st_mode)) return std::nullopt;
  if (S_ISDIR(status.st_mode)) return NotRegular("a folder");
  if (S_ISFIFO(status.st_mode)) return NotRegular("a FIFO");
  if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) return NotRegular("a device");
  if (S_ISSOCK(status.st_mode)) return NotRegular("a socket");
  return "not a regular file";
}
// Reads and writes of a regular file wait as they always do.
void Blocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
}
bool FolderTakesNewFile(const std::string& folder) {
  return ::access(folder.c_str(), W_OK) == 0;
}
#endif

constexpr char kLinkToNothing[] = "a symbolic link to a missing file";

bool IsSymbolicLink(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(path, error));
}

// Why the path is refused before anything is opened, so that a device or a FIFO is not even
// opened; none when it may be opened (or does not exist).
std::optional<std::string> IrregularPath(const std::string& path) {
  FileStatus status{};
  if (StatusOfPath(path, status)) return Irregular(status);
  if (IsSymbolicLink(path)) return kLinkToNothing;
  return std::nullopt;
}

// `fd` when it is a regular file; the check is made on the descriptor that is used, so that a
// file put in the path's place after the look at it is caught too.
OpenedFile Checked(int fd) {
  FileStatus status{};
  if (!StatusOfDescriptor(fd, status)) {
    const int error = errno;
    CloseDescriptor(fd);
    return {-1, SystemText(error)};
  }
  if (auto refusal = Irregular(status)) {
    CloseDescriptor(fd);
    return {-1, std::move(*refusal)};
  }
  Blocking(fd);
  return {fd, {}};
}

}  // namespace

void CloseDescriptor(int fd) {
#ifdef _WIN32
  ::_close(fd);
#else
  ::close(fd);
#endif
}

OpenedFile OpenRegularFile(const std::string& path) {
  if (auto refusal = IrregularPath(path)) return {-1, std::move(*refusal)};
  errno = 0;
  const int fd = OpenFile(path, kReadFlags);
  if (fd < 0) return {-1, SystemText(errno)};
  return Checked(fd);
}

OpenedFile OpenWithoutWaiting(const std::string& path) {
  errno = 0;
  const int fd = OpenFile(path, kReadFlags);
  return {fd, fd < 0 ? SystemText(errno) : std::string()};
}

OpenedFile OpenForAppending(const std::string& path, bool make) {
  if (auto refusal = IrregularPath(path)) return {-1, std::move(*refusal)};
  errno = 0;
  int fd = OpenFile(path, kAppendFlags);
  int error = errno;
  if (fd < 0 && error == ENOENT) {
    if (IsSymbolicLink(path)) return {-1, kLinkToNothing};
    if (!make) {
      const auto folder = std::filesystem::path(path).parent_path();
      errno = 0;
      if (FolderTakesNewFile(folder.empty() ? "." : folder.string())) return {};
      return {-1, SystemText(errno)};
    }
    errno = 0;
    fd = OpenFile(path, kMakeFlags);
    error = errno;
    // Another run made it just now: appended to as it is.
    if (fd < 0 && error == EEXIST) {
      errno = 0;
      fd = OpenFile(path, kAppendFlags);
      error = errno;
    }
  }
  if (fd < 0) return {-1, SystemText(error)};
  OpenedFile opened = Checked(fd);
  if (!make && opened.fd >= 0) {
    CloseDescriptor(opened.fd);
    opened.fd = -1;
  }
  return opened;
}

PatientReader::PatientReader(int fd, bool owned, std::optional<std::chrono::milliseconds> patience)
    : fd_(fd), owned_(owned), patience_(patience) {}

PatientReader::~PatientReader() {
  if (owned_) CloseDescriptor(fd_);
}

PatientReader::int_type PatientReader::underflow() {
  while (!ended_ && AwaitBytes()) {
    errno = 0;
#ifdef _WIN32
    const int got = ::_read(fd_, buffer_.data(), static_cast<unsigned>(buffer_.size()));
#else
    const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
#endif
    if (got > 0) {
      setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
      return traits_type::to_int_type(buffer_[0]);
    }
    if (got == 0) break;  // the end
    if (errno != EINTR && errno != EAGAIN) {
      error_ = errno;
      break;
    }
  }
  ended_ = true;
  return traits_type::eof();
}

bool PatientReader::AwaitBytes() {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + patience_.value_or(std::chrono::milliseconds(0));
#ifdef _WIN32
  // Only a pipe can keep a read waiting here. It has no wait for its next bytes: it is looked at
  // until they come or its writer has gone.
  const auto pipe = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
  if (!patience_ || pipe == INVALID_HANDLE_VALUE || ::GetFileType(pipe) != FILE_TYPE_PIPE) {
    return true;
  }
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available > 0) {
      return true;  // bytes, or the end, or an error that the read reports
    }
    if (Clock::now() >= deadline) break;
    ::Sleep(10);
  }
#else
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const int timeout = !patience_ ? -1 : left.count() > 0 ? static_cast<int>(left.count()) : 0;
    pollfd wanted{fd_, POLLIN, 0};
    const int ready = ::poll(&wanted, 1, timeout);
    if (ready > 0) return true;  // bytes, the end, or an error that the read reports
    if (ready == 0) break;
    if (errno != EINTR) {
      error_ = errno;
      return false;
    }
  }
#endif
  timed_out_ = true;
  return false;
}

}  // namespace tolvane
