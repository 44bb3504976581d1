// The service's system calls on Windows Sockets 2 and Win32 files. Every wait is a select or poll
// of one tick; Ctrl-C comes through the console's control handler.
#include <winsock2.h>  // brings windows.h too

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>

#include "service_platform.h"

namespace tolvane::service_platform {
namespace {

// Set by the console's control handler, which runs on a thread of its own.
std::atomic<bool> stop_requested{false};

BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      stop_requested = true;
      return TRUE;
    default:
      return FALSE;
  }
}

// The system's text for a Windows or Windows Sockets error number, without its line end.
std::string ErrorText(DWORD error) {
  char* text = nullptr;
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string result = length > 0 ? std::string(text, length) : "error " + std::to_string(error);
  if (text != nullptr) ::LocalFree(text);
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r' ||
                             result.back() == ' ' || result.back() == '.')) {
    result.pop_back();
  }
  return result;
}

std::string LastSocketError() {
  return ErrorText(static_cast<DWORD>(::WSAGetLastError()));
}

// True when the socket has something to read (data, a close or a reset) within `wait`.
bool ReadableWithin(SOCKET socket, std::chrono::microseconds wait) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(socket, &readable);
  timeval limit{0, static_cast<long>(wait.count())};
  return ::select(0, &readable, nullptr, nullptr, &limit) > 0;
}

bool ReadableWithinTick(SOCKET socket) {
  return ReadableWithin(socket, kTick);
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

bool CopyAll(HANDLE in, HANDLE out) {
  if (::SetFilePointer(in, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return false;
  std::array<char, 65536> buffer;
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      return false;
    }
    if (got == 0) return true;
    if (!WriteAll(out, {buffer.data(), got})) return false;
  }
}

HANDLE OpenIncoming(const std::string& path, DWORD disposition) {
  return ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::atomic<unsigned long> next_incoming{1};

}  // namespace

const char kPathSeparator = '\\';

void InstallStopHandlers() {
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool StopRequested() {
  return stop_requested;
}

bool StartNetwork(std::string& error) {
  WSADATA data{};
  if (const int code = ::WSAStartup(MAKEWORD(2, 2), &data); code != 0) {
    error = "cannot start Windows Sockets: " + ErrorText(static_cast<DWORD>(code));
    return false;
  }
  return true;
}

void StopNetwork() {
  ::WSACleanup();
}

// No SO_REUSEADDR here: on Windows it would let a second program take a port in use.
Socket OpenListener(std::uint32_t address, std::uint16_t port, std::uint16_t& bound_port,
                    std::string& error) {
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) {
    error = LastSocketError();
    return kNoSocket;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(address);
  local.sin_port = htons(port);
  int length = sizeof local;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
      ::listen(listener, SOMAXCONN) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    error = LastSocketError();
    ::closesocket(listener);
    return kNoSocket;
  }
  bound_port = ntohs(local.sin_port);
  return listener;
}

Accepted AcceptWithinTick(Socket listener, Socket& connection, std::uint32_t& peer_address,
                          std::uint16_t& peer_port) {
  if (!ReadableWithinTick(listener)) return Accepted::kNothingYet;
  sockaddr_in peer{};
  int length = sizeof peer;
  const SOCKET socket = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
  if (socket == INVALID_SOCKET) {
    return ::WSAGetLastError() == WSAECONNRESET ? Accepted::kNothingYet : Accepted::kFailed;
  }
  connection = socket;
  peer_address = ntohl(peer.sin_addr.s_addr);
  peer_port = ntohs(peer.sin_port);
  return Accepted::kConnection;
}

Received ReceiveWithinTick(Socket connection, std::span<char> into, std::size_t& got) {
  if (!ReadableWithinTick(connection)) return Received::kNothingYet;
  const int received = ::recv(connection, into.data(),
                              static_cast<int>(std::min<std::size_t>(into.size(), INT_MAX)), 0);
  if (received > 0) {
    got = static_cast<std::size_t>(received);
    return Received::kData;
  }
  if (received == 0) return Received::kClosed;
  const int error = ::WSAGetLastError();
  if (error == WSAECONNRESET) return Received::kReset;
  if (error != WSAEWOULDBLOCK && error != WSAEINTR) return Received::kFailed;
  return Received::kNothingYet;
}

Sent SendOnce(Socket connection, std::string_view bytes) {
  if (::send(connection, bytes.data(), static_cast<int>(bytes.size()), 0) != SOCKET_ERROR) {
    return Sent::kSent;
  }
  const int error = ::WSAGetLastError();
  return error == WSAECONNRESET || error == WSAECONNABORTED ? Sent::kReset : Sent::kFailed;
}

// Windows reports a closed or reset connection as POLLHUP or POLLERR whatever was asked for.
Received HangUpWithinTick(Socket connection) {
  WSAPOLLFD entry{connection, 0, 0};
  if (::WSAPoll(&entry, 1, static_cast<INT>(kTick.count())) <= 0) return Received::kNothingYet;
  if ((entry.revents & POLLERR) != 0) return Received::kReset;
  return (entry.revents & POLLHUP) != 0 ? Received::kClosed : Received::kNothingYet;
}

void TurnAway(Socket connection, std::string_view reply) {
  SendOnce(connection, reply);
  ::shutdown(connection, SD_SEND);
  if (ReadableWithin(connection, std::chrono::microseconds(0))) {
    char request[64];
    ::recv(connection, request, sizeof request, 0);
  }
  ::closesocket(connection);
}

void CloseSocket(Socket socket, bool reset) {
  if (reset) {
    const linger at_once{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&at_once),
                 sizeof at_once);
  }
  ::closesocket(socket);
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

bool IncomingFile::AppendCopyOf(const IncomingFile& source, std::string& error) {
  if (CopyAll(FileHandle(source.handle_), FileHandle(handle_))) return true;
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
