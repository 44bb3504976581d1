// POSIX files. There are no share modes here, so exclusive use is an advisory lock taken without
// waiting: a file another holder has locked fails to open.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "firmware_file.h"

namespace tolvane {
namespace {

[[noreturn]] void Fail(const std::string& what, int error) {
  const bool shortage = error == EMFILE || error == ENFILE;
  throw FileError(what + ": " + std::strerror(error),
                  shortage ? FileError::Cause::kNoDescriptors : FileError::Cause::kFile);
}

int Descriptor(std::intptr_t handle) noexcept {
  return static_cast<int>(handle);
}

}  // namespace

FirmwareFile::FirmwareFile(const std::string& path, FileSharing sharing) {
  // Non-blocking so that opening a FIFO does not wait for a writer; it is refused just below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) Fail("cannot open " + path, errno);
  struct stat status {};
  int error = 0;
  if (::fstat(fd, &status) != 0) {
    error = errno;
  } else if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    throw FileError(path + (S_ISDIR(status.st_mode) ? " is a folder" : " is no regular file"));
  } else if (::flock(fd, (sharing == FileSharing::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    error = errno;
  }
  if (error == EWOULDBLOCK) {
    ::close(fd);
    throw FileError(path + " is in use by another program");
  }
  if (error != 0) {
    ::close(fd);
    Fail("cannot use " + path, error);
  }
  handle_ = fd;
}

FirmwareFile::~FirmwareFile() {
  if (handle_ >= 0) ::close(Descriptor(handle_));
}

std::uint64_t FirmwareFile::Length() const {
  struct stat status {};
  if (::fstat(Descriptor(handle_), &status) != 0)
    Fail("cannot take the length of the firmware file", errno);
  return static_cast<std::uint64_t>(status.st_size);
}

FileIdentity FirmwareFile::Identity() const {
  struct stat status {};
  if (::fstat(Descriptor(handle_), &status) != 0) {
    Fail("cannot take the identity of the firmware file", errno);
  }
  const auto ticks = [](const timespec& time) {
    return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec;
  };
  return {status.st_dev, status.st_ino, static_cast<std::uint64_t>(status.st_size),
          ticks(status.st_mtim), ticks(status.st_ctim)};
}

std::size_t FirmwareFile::Read(std::span<char> buffer) {
  for (;;) {
    const ssize_t got = ::read(Descriptor(handle_), buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) Fail("cannot read the firmware file", errno);
  }
}

void FirmwareFile::Close() {
  const int fd = Descriptor(handle_);
  handle_ = -1;
  // After EINTR the descriptor is gone on Linux; retrying could close someone else's.
  if (::close(fd) != 0 && errno != EINTR) Fail("cannot close the firmware file", errno);
}

bool PathExists(const std::string& path) noexcept {
  return ::access(path.c_str(), F_OK) == 0;
}

bool PathReadable(const std::string& path) noexcept {
  return ::access(path.c_str(), R_OK) == 0;
}

}  // namespace tolvane
