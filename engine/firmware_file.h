// The firmware image on disk: opened read-only, held as the caller asks (alone, or shared with
// other readers), read from start to end, never changed. Every failure throws FileError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace tolvane {

class FileError : public std::runtime_error {
 public:
  enum class Cause {
    kFile,           // the file itself: missing, not a regular file, in use, unreadable...
    kNoDescriptors,  // the system had no descriptor left to open it with: a passing shortage
  };
  explicit FileError(const std::string& what, Cause cause = Cause::kFile)
      : std::runtime_error(what), cause_(cause) {}
  Cause cause() const noexcept { return cause_; }

 private:
  Cause cause_;
};

// Who else may have the image open while it is sent. The window holds it alone; the command-line
// tool sends one image to several instruments at once, so its workers share it for reading.
enum class FileSharing {
  kExclusive,   // any other holder makes the open fail
  kReadersOnly  // other shared readers may hold it too; an exclusive holder still may not
};

// Tells one version of a file from another: which file it is, its size, and when its contents
// and its metadata last changed. Writing to the file, replacing it or setting its times back all
// give another identity.
struct FileIdentity {
  std::uint64_t device = 0, file = 0, size = 0;
  std::int64_t modified = 0, changed = 0;  // in the platform's ticks
  bool operator==(const FileIdentity&) const = default;
};

class FirmwareFile {
 public:
  // Opens an existing regular file for reading and holds it as `sharing` says: a holder it does not
  // share with makes the open fail, and such openers are refused while this one is open.
  explicit FirmwareFile(const std::string& path, FileSharing sharing = FileSharing::kExclusive);
  FirmwareFile(const FirmwareFile&) = delete;
  FirmwareFile& operator=(const FirmwareFile&) = delete;
  ~FirmwareFile();

  std::uint64_t Length() const;
  // The identity of the open file as it is now.
  FileIdentity Identity() const;
  // Reads up to buffer.size() bytes; 0 at the end of the file.
  std::size_t Read(std::span<char> buffer);
  // Closes and reports a failing close; the destructor closes quietly if this was not called.
  void Close();

 private:
  std::intptr_t handle_;
};

// The two questions the Upgrade command asks about a path before anything is opened.
bool PathExists(const std::string& path) noexcept;
bool PathReadable(const std::string& path) noexcept;

}  // namespace tolvane
