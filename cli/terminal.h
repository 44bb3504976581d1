// The little the command-line tool asks of the terminal.
#pragma once

namespace tolvane {

// A terminal that can show the progress bars: on Windows, a console that takes escape sequences
// (switched to virtual-terminal processing here when it can be).
bool StandardOutputIsTerminal() noexcept;
// Columns of the terminal on standard output; 80 when it cannot tell.
int TerminalColumns() noexcept;

}  // namespace tolvane
