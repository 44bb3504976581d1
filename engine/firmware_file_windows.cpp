// Windows files. Opened with no sharing (or, when asked, shared with other readers only): while a
// holder it does not share with has the file open, the open fails, and while this one holds it,
// such openers are refused.
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <system_error>

#include "firmware_file.h"

namespace tolvane {
namespace {

// The number and the system's text for `error` (the run time takes its line end off).
std::string Describe(DWORD error) {
  return "Windows error " + std::to_string(error) + " (" +
         std::system_category().message(static_cast<int>(error)) + ")";
}

[[noreturn]] void Fail(const char* what, const std::string& path, DWORD error) {
  const bool shortage = error == ERROR_TOO_MANY_OPEN_FILES || error == ERROR_NO_SYSTEM_RESOURCES;
  throw FileError(std::string(what) + " " + path + ": " + Describe(error),
                  shortage ? FileError::Cause::kNoDescriptors : FileError::Cause::kFile);
}

HANDLE Native(std::intptr_t handle) noexcept {
  return reinterpret_cast<HANDLE>(handle);
}

const std::intptr_t kClosed = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);

}  // namespace

FirmwareFile::FirmwareFile(const std::string& path, FileSharing sharing) {
  const DWORD share_mode = sharing == FileSharing::kExclusive ? 0 : FILE_SHARE_READ;
  const HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ, share_mode, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    // A folder cannot be opened this way (it needs backup semantics): the system says "access
    // denied", which would send the operator looking at the rights.
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      throw FileError(path + " is a folder");
    }
    const bool in_use = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
    Fail(in_use ? "in use elsewhere:" : "cannot open", path, error);
  }
  // Devices (NUL, CON, COM1) and pipes open like files; only a file on a disk is an image.
  BY_HANDLE_FILE_INFORMATION information{};
  if (::GetFileType(file) != FILE_TYPE_DISK) {
    ::CloseHandle(file);
    throw FileError(path + " is no regular file");
  }
  if (!::GetFileInformationByHandle(file, &information)) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(file);
    Fail("cannot use", path, error);
  }
  if (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    ::CloseHandle(file);
    throw FileError(path + " is a folder");
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
}

FirmwareFile::~FirmwareFile() {
  if (handle_ != kClosed) ::CloseHandle(Native(handle_));
}

std::uint64_t FirmwareFile::Length() const {
  LARGE_INTEGER length{};
  if (!::GetFileSizeEx(Native(handle_), &length)) {
    Fail("cannot take the length of", "", ::GetLastError());
  }
  return static_cast<std::uint64_t>(length.QuadPart);
}

FileIdentity FirmwareFile::Identity() const {
  BY_HANDLE_FILE_INFORMATION information{};
  FILE_BASIC_INFO times{};
  if (!::GetFileInformationByHandle(Native(handle_), &information) ||
      !::GetFileInformationByHandleEx(Native(handle_), FileBasicInfo, &times, sizeof times)) {
    Fail("cannot take the identity of", "", ::GetLastError());
  }
  const auto joined = [](DWORD high, DWORD low) { return std::uint64_t{high} << 32 | low; };
  return {information.dwVolumeSerialNumber,
          joined(information.nFileIndexHigh, information.nFileIndexLow),
          joined(information.nFileSizeHigh, information.nFileSizeLow), times.LastWriteTime.QuadPart,
          times.ChangeTime.QuadPart};
}

std::size_t FirmwareFile::Read(std::span<char> buffer) {
  const auto wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD));
  DWORD got = 0;
  if (!::ReadFile(Native(handle_), buffer.data(), wanted, &got, nullptr)) {
    Fail("cannot read", "", ::GetLastError());
  }
  return got;
}

void FirmwareFile::Close() {
  const HANDLE file = Native(handle_);
  handle_ = kClosed;
  if (!::CloseHandle(file)) Fail("cannot close", "", ::GetLastError());
}

// The run time's checks: mode 0 asks whether the path exists, mode 4 whether it may be read.
bool PathExists(const std::string& path) noexcept {
  return ::_access(path.c_str(), 0) == 0;
}

bool PathReadable(const std::string& path) noexcept {
  return ::_access(path.c_str(), 4) == 0;
}

}  // namespace tolvane
