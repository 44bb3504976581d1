// The little the command-line tool asks of the terminal.
#pragma once

namespace tolvane {

bool StandardOutputIsTerminal() noexcept;
// Columns of the terminal on standard output; 80 when it cannot tell.
int TerminalColumns() noexcept;

}  // namespace tolvane
