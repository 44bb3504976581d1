// The service's system calls on Win32: Ctrl-C comes through the console's control handler, and
// incoming images are files without sharing.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <system_error>

#include "service_platform.h"

namespace tolvane::service_platform {
namespace {

// Set by the console's control handler, which runs on a thread of its own.
std::atomic<bool> stop_requested{false};

BOOL WINAPI OnConsoleControl(DWORD event) {
  const ConsoleEventAnswer answer = AnswerConsoleEvent(event);
  if (answer == ConsoleEventAnswer::kPass) return FALSE;
  stop_requested = true;
  // The process exits from main meanwhile, which ends this thread too.
  if (answer == ConsoleEventAnswer::kStopAndWait) ::Sleep(INFINITE);
  return TRUE;
}

// The system's text for a Windows error number, without its line end.
std::string ErrorText(DWORD error) {
  return std::system_category().message(static_cast<int>(error));
}

HANDLE FileHandle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

bool NameTaken(DWORD error) {
  return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
}

bool WriteAll(HANDLE file, std::span<const char> bytes) {
  while (!bytes.empty()) {
    const auto wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), wanted, &written, nullptr) || written == 0) {
      return false;
    }
    bytes = bytes.subspan(written);
  }
  return true;
}

HANDLE OpenIncoming(const std::string& path, DWORD disposition) {
  return ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

std::atomic<unsigned long> next_incoming{1};

}  // namespace

const char kPathSeparator = '\\';

ConsoleEventAnswer AnswerConsoleEvent(unsigned long event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return ConsoleEventAnswer::kStop;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return ConsoleEventAnswer::kStopAndWait;
    default:
      return ConsoleEventAnswer::kPass;
  }
}

void InstallStopHandlers() {
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool StopRequested() {
  return stop_requested;
}

bool IncomingFile::Create(const std::string& dir, std::string& error) {
  Discard();
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    path_ = dir + "\\" + std::string(kIncomingPrefix) + std::to_string(::GetCurrentProcessId()) +
            "-" + std::to_string(next_incoming++);
    file = OpenIncoming(path_, CREATE_NEW);
    if (file == INVALID_HANDLE_VALUE && !NameTaken(::GetLastError())) break;
  }
  if (file == INVALID_HANDLE_VALUE) {
    error = ErrorText(::GetLastError());
    return false;
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
  return true;
}

bool IncomingFile::Write(std::span<const char> bytes, std::string& error) {
  if (WriteAll(FileHandle(handle_), bytes)) return true;
  error = ErrorText(::GetLastError());
  return false;
}

// No file is ever renamed over: MoveFileEx without MOVEFILE_REPLACE_EXISTING.
IncomingFile::Published IncomingFile::PublishAs(const std::string& path, std::string& error) {
  ::CloseHandle(FileHandle(handle_));
  handle_ = kNoHandle;
  if (::MoveFileExA(path_.c_str(), path.c_str(), 0)) return Published::kDone;
  const DWORD move_error = ::GetLastError();
  if (NameTaken(move_error)) {
    // Open it again so that the next name can be tried the same way.
    const HANDLE file = OpenIncoming(path_, OPEN_EXISTING);
    if (file != INVALID_HANDLE_VALUE) {
      handle_ = reinterpret_cast<std::intptr_t>(file);
      return Published::kNameTaken;
    }
  }
  ::DeleteFileA(path_.c_str());
  error = ErrorText(move_error);
  return Published::kFailed;
}

void IncomingFile::Discard() {
  if (handle_ == kNoHandle) return;
  ::CloseHandle(FileHandle(handle_));
  ::DeleteFileA(path_.c_str());
  handle_ = kNoHandle;
}

// A running service opens its incoming files without sharing, so deleting one of those fails.
std::vector<std::string> RemoveStaleIncoming(const std::string& dir) {
  std::vector<std::string> removed;
  WIN32_FIND_DATAA found{};
  const HANDLE search =
      ::FindFirstFileA((dir + "\\" + std::string(kIncomingPrefix) + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return removed;
  do {
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
      continue;
    }
    const std::string path = dir + "\\" + found.cFileName;
    if (::DeleteFileA(path.c_str())) removed.push_back(path);
  } while (::FindNextFileA(search, &found));
  ::FindClose(search);
  return removed;
}

}  // namespace tolvane::service_platform
