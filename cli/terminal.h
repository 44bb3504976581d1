// The little the command-line tool asks of the terminal.
#pragma once

#include <cstdio>
#include <string>

namespace tolvane {

// A terminal that can show the progress bars: on Windows, a console that takes escape sequences
// (switched to virtual-terminal processing here when it can be).
bool IsTerminal(std::FILE* stream) noexcept;
// Lets writes to a reader that has gone away (`tolvane-cli ... | head -1`), or past the file size
// limit, fail instead of ending the process, so that the upgrade goes on and the exit status still
// tells how it went.
void OutliveClosedOutput() noexcept;
// Columns of the terminal `stream` writes to; 80 when it cannot tell.
int TerminalColumns(std::FILE* stream) noexcept;
// Whether `path` names the file that standard input reads (`--addresses -` from that file).
bool IsStandardInput(const std::string& path) noexcept;

}  // namespace tolvane
