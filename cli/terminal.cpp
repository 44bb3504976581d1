#include "terminal.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include <cstdio>
#else
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#endif

namespace tolvane {

bool IsTerminal(std::FILE* stream) noexcept {
#ifdef _WIN32
  // The bars are drawn with escape sequences, which a console takes only with virtual-terminal
  // processing on; where it cannot be switched on, there are no bars.
  if (_isatty(_fileno(stream)) == 0) return false;
  const auto console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD mode = 0;
  return GetConsoleMode(console, &mode) &&
         ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
          SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING));
#else
  return ::isatty(::fileno(stream)) == 1;
#endif
}

void OutliveClosedOutput() noexcept {
#ifndef _WIN32  // Windows raises no signal for a broken pipe
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

int TerminalColumns(std::FILE* stream) noexcept {
#ifdef _WIN32
  CONSOLE_SCREEN_BUFFER_INFO info;
  const auto console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  if (GetConsoleScreenBufferInfo(console, &info)) {
    return info.srWindow.Right - info.srWindow.Left + 1;
  }
#else
  winsize size{};
  if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
  return 80;
}

}  // namespace tolvane
