/*
 * Implements the file helpers for Windows. Another program's hold on a file is shown with share
 * modes.
 */
#include <windows.h>

#include <filesystem>
#include <stdexcept>

#include "tests/support/platform_files.h"

namespace tolvane::testing {

OtherHolder::OtherHolder(const std::string& path) {
  // Opened as most programs open a file they read: others may read and write beside them.
  const HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot hold " + path);
  handle_ = reinterpret_cast<std::intptr_t>(file);
}

OtherHolder::~OtherHolder() {
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

namespace {

bool Admitted(const std::string& path, DWORD share_mode) {
  // Success means the new handle's share mode allows the present handles, and their share modes
  // allow a read handle.
  const HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ, share_mode, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(file);
  return true;
}

}  // namespace

SecondOpeners AdmittedBeside(const std::string& path) {
  // Share mode 0 asks for the file alone, so any handle already open on it refuses this open.
  return {Admitted(path, FILE_SHARE_READ), Admitted(path, 0)};
}

std::vector<std::string> IrregularPaths(const TempDir& dir) {
  const auto folder = dir.path() + "/folder";
  std::filesystem::create_directory(folder);
  // NUL is the null device, standing in for the FIFO and device that POSIX gives.
  return {folder, "NUL"};
}

std::optional<std::string_view> CheckUpgradeInputsAsOtherUser(const std::string& path,
                                                              const AddressEntry& address) {
  // The Windows check ignores file rights, so running it as another user would change nothing.
  return CheckUpgradeInputs(path, address);
}

}  // namespace tolvane::testing
