// What the file tests must know about this platform's files: how another program keeps a file
// from the firmware file layer, which paths exist without being regular files, and what the
// run time's read check looks at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/upgrade_command.h"
#include "tests/support/temp_files.h"

namespace tolvane::testing {

#ifdef _WIN32
inline constexpr bool kFilesHaveShareModes = true;        // any open handle keeps others out
inline constexpr bool kReadCheckSeesPermissions = false;  // _access mode 4 asks only for existence
// An incoming image has a name until it is complete: a service that is killed leaves it behind,
// for the next start to remove.
inline constexpr bool kIncomingFilesAreNameless = false;
#else
inline constexpr bool kFilesHaveShareModes = false;  // only a lock keeps others out
inline constexpr bool kReadCheckSeesPermissions = true;
inline constexpr bool kIncomingFilesAreNameless = true;  // unnamed until complete, gone if killed
#endif

// Holds `path` the way another program would keep the firmware file layer out of it: an open
// handle where files have share modes, an exclusive lock where they do not.
class OtherHolder {
 public:
  explicit OtherHolder(const std::string& path);
  OtherHolder(const OtherHolder&) = delete;
  OtherHolder& operator=(const OtherHolder&) = delete;
  ~OtherHolder();

 private:
  std::intptr_t handle_;
};

// Who may open `path` beside its present holders, asked through a descriptor or handle of its
// own as another program would ask: a reader that shares the file with other readers, and a
// holder that wants it alone.
struct SecondOpeners {
  bool shared_reader = false;
  bool sole_holder = false;
};
SecondOpeners AdmittedBeside(const std::string& path);

// Paths in `dir` (created here) and of the system that exist but are no regular file: a folder,
// and a FIFO and a device where the platform has them.
std::vector<std::string> IrregularPaths(const TempDir& dir);

// CheckUpgradeInputs as a user with no rights of their own would see it. POSIX access() answers
// for the real user and root may read anything, so when the tests run as root the check runs in a
// child process as nobody; Windows' check does not look at rights at all.
std::optional<std::string_view> CheckUpgradeInputsAsOtherUser(const std::string& path,
                                                              const AddressEntry& address);

}  // namespace tolvane::testing
