/*
 * Implements the file helpers for POSIX. Another program holding a file is shown with advisory
 * flock locks. Irregular paths are a folder, a FIFO and /dev/null. When the tests run as root, the
 * read check runs in a forked child that runs as nobody.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "engine/messages.h"
#include "tests/support/platform_files.h"

namespace tolvane::testing {

OtherHolder::OtherHolder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // LOCK_NB makes the lock fail at once if someone else already holds the file, instead of
  // waiting.
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot hold " + path);
  }
  handle_ = fd;
}

OtherHolder::~OtherHolder() {
  ::close(static_cast<int>(handle_));
}

SecondOpeners AdmittedBeside(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  SecondOpeners admitted;
  // A shared lock on this separate open file conflicts only with an exclusive lock held elsewhere.
  // It is released before the exclusive try so that it does not get in the way of that try.
  admitted.shared_reader = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
  ::flock(fd, LOCK_UN);
  admitted.sole_holder = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return admitted;
}

std::vector<std::string> IrregularPaths(const TempDir& dir) {
  const auto folder = dir.path() + "/folder";
  std::filesystem::create_directory(folder);
  const auto fifo = dir.path() + "/fifo";
  // 0600 gives the FIFO to its owner alone; this throws if the name already exists.
  if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
  return {folder, fifo, "/dev/null"};
}

std::optional<std::string_view> CheckUpgradeInputsAsOtherUser(const std::string& path,
                                                              const AddressEntry& address) {
  constexpr std::uint32_t kNobody = 65534;
  // A user other than root is already subject to file rights, so the check runs in this process.
  if (::geteuid() != 0) return CheckUpgradeInputs(path, address);
  const pid_t child = ::fork();
  if (child == 0) {
    // The group is dropped first, because once setuid has run the child may no longer change its
    // group. Exit code 100 means the child could not drop its rights.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
    const auto failed = CheckUpgradeInputs(path, address);
    ::_exit(failed == kFileNotReadable ? 1 : failed ? 2 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child killed by a signal has no exit status to read.
  if (!WIFEXITED(status)) return "no answer";
  switch (WEXITSTATUS(status)) {
    case 0:
      return std::nullopt;
    case 1:
      return kFileNotReadable;
    default:
      // Covers exit code 2, a message other than the read failure, and exit code 100, failure to
      // become nobody.
      return "unexpected";
  }
}

}  // namespace tolvane::testing
