// The firmware image on disk: opened read-only and exclusively, read from start to end, never
// changed. Every failure throws FileError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace tolvane {

class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Who else may have the image open while it is sent. The window holds it alone; the command-line
// tool sends one image to several instruments at once, so its workers share it for reading.
enum class FileSharing {
  kExclusive,   // any other holder makes the open fail
  kReadersOnly  // other shared readers may hold it too; an exclusive holder still may not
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
