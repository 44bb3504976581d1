#include <windows.h>

#include <algorithm>
#include <stdexcept>

#include "tests/support/child_process.h"

namespace tolvane::testing {
namespace {

std::wstring Widen(const std::string& text) {
  if (text.empty()) return {};
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// One argument as the C run time splits a command line: quoted when it is empty or holds a blank
// or a quote; backslashes doubled only where a quote follows them.
void AppendQuoted(std::wstring& line, const std::wstring& argument) {
  if (!line.empty()) line += L' ';
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

void CloseIfOpen(void*& handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  handle = nullptr;
}

// A child inherits the handles that are inheritable while it is created and that its list names:
// the ends meant for one child are made inheritable for its own creation alone, one child at a
// time, so that no other child holds a pipe open after the one it was made for has ended.
std::mutex creating;

// Drops the CR of each CR LF pair in `text`; a CR at its end is held back in `held_return` until
// the next text shows what follows it.
void DropReturnsBeforeLineEnds(std::string& text, bool& held_return) {
  if (held_return) text.insert(0, 1, '\r');
  held_return = !text.empty() && text.back() == '\r';
  if (held_return) text.pop_back();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' || i + 1 == text.size() || text[i + 1] != '\n') text[kept++] = text[i];
  }
  text.resize(kept);
}

// The job that every child joins: it ends its processes, and theirs, when its last handle closes.
// That handle is ours alone, and the system closes it however this program ends.
HANDLE ChildrenJob() {
  static const HANDLE job = [] {
    const HANDLE created = ::CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (created == nullptr || !::SetInformationJobObject(created, JobObjectExtendedLimitInformation,
                                                         &limits, sizeof limits)) {
      throw std::runtime_error("CreateJobObject");
    }
    return created;
  }();
  return job;
}

}  // namespace

ProcessWatch::ProcessWatch(long id)
    : handle_(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(id))) {
  if (handle_ == nullptr) throw std::runtime_error("OpenProcess");
}

ProcessWatch::~ProcessWatch() {
  if (!AwaitEnd(0ms)) ::TerminateProcess(handle_, kKilledStatus);
  ::CloseHandle(handle_);
}

bool ProcessWatch::AwaitEnd(std::chrono::milliseconds patience) {
  return ::WaitForSingleObject(handle_, static_cast<DWORD>(patience.count())) == WAIT_OBJECT_0;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, ChildOptions options) {
  SECURITY_ATTRIBUTES plain{sizeof plain, nullptr, FALSE};
  HANDLE out_write = nullptr, err_write = nullptr;
  if (!::CreatePipe(&out_pipe_, &out_write, &plain, 0) ||
      !::CreatePipe(&err_pipe_, &err_write, &plain, 0)) {
    throw std::runtime_error("CreatePipe");
  }
  const std::wstring input = options.input_path.empty() ? L"NUL" : Widen(options.input_path);
  HANDLE input_handle =
      ::CreateFileW(input.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &plain,
                    OPEN_EXISTING, 0, nullptr);
  std::wstring command_line;
  for (const auto& argument : argv) AppendQuoted(command_line, Widen(argument));

  HANDLE inherited[] = {input_handle, out_write, err_write};
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<char> list(list_size);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input_handle;
  startup.StartupInfo.hStdOutput = out_write;
  startup.StartupInfo.hStdError = err_write;
  startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.data());
  PROCESS_INFORMATION created{};
  BOOL started = FALSE;
  {
    std::lock_guard lock(creating);
    for (HANDLE handle : inherited) {
      ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    // The list keeps every other inheritable handle out, the test's own sockets among them.
    const bool listed =
        input_handle != INVALID_HANDLE_VALUE &&
        ::InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &list_size);
    started =
        listed &&
        ::UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                    inherited, sizeof inherited, nullptr, nullptr) &&
        ::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                         EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED, nullptr, nullptr,
                         &startup.StartupInfo, &created);
    if (listed) ::DeleteProcThreadAttributeList(startup.lpAttributeList);
    for (void* handle : inherited) CloseIfOpen(handle);
  }
  // In the job before its first instruction, so that nothing it starts escapes the job.
  const bool joined = started && ::AssignProcessToJobObject(ChildrenJob(), created.hProcess);
  if (started && !joined) {
    ::TerminateProcess(created.hProcess, kKilledStatus);
    ::CloseHandle(created.hThread);
    ::CloseHandle(created.hProcess);
  }
  if (!joined) {
    CloseIfOpen(out_pipe_);
    CloseIfOpen(err_pipe_);
    throw std::runtime_error((started ? "AssignProcessToJobObject: " : "CreateProcess: ") +
                             argv.front());
  }
  ::ResumeThread(created.hThread);
  ::CloseHandle(created.hThread);
  process_ = created.hProcess;
  StartReading();
}

void ChildProcess::StartReading() {
  if (out_reader_.joinable()) return;
  out_reader_ = std::thread(&ChildProcess::ReadOutput, this, out_pipe_, std::ref(out_));
  err_reader_ = std::thread(&ChildProcess::ReadOutput, this, err_pipe_, std::ref(err_));
  out_pipe_ = err_pipe_ = nullptr;
}

ChildProcess::~ChildProcess() {
  if (!Reap(false)) {
    ::TerminateProcess(process_, kKilledStatus);
    Reap(true);
  }
  // Our programs start no children of their own: the pipes end with the child.
  out_reader_.join();
  err_reader_.join();
  ::CloseHandle(process_);
}

// Appends what one output brings until it ends; owns the pipe. CR LF pairs become LF.
void ChildProcess::ReadOutput(void* pipe, Output& output) {
  char buffer[65536];
  DWORD got = 0;
  bool held_return = false;
  while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    std::string text(buffer, got);
    DropReturnsBeforeLineEnds(text, held_return);
    Append(output, text.data(), text.size());
  }
  if (held_return) Append(output, "\r", 1);
  ::CloseHandle(pipe);
  End(output);
}

bool ChildProcess::Reap(bool block) {
  if (status_) return true;
  if (::WaitForSingleObject(process_, block ? INFINITE : 0) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  ::GetExitCodeProcess(process_, &code);
  status_ = static_cast<int>(code);
  return true;
}

void ChildProcess::Kill() {
  if (!Reap(false)) ::TerminateProcess(process_, kKilledStatus);
}

bool ChildProcess::Running() {
  return !Reap(false);
}

long ChildProcess::id() const {
  return static_cast<long>(::GetProcessId(process_));
}

int ChildProcess::Wait(std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  AwaitOutputsEnded(deadline);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (::WaitForSingleObject(process_, static_cast<DWORD>(std::max<long long>(left.count(), 0))) !=
      WAIT_OBJECT_0) {
    ::TerminateProcess(process_, kKilledStatus);
    Reap(true);
    return -1;
  }
  Reap(true);
  return *status_;
}

}  // namespace tolvane::testing
