// The little the command-line tool asks of the terminal.
#pragma once

namespace tolvane {

bool StandardOutputIsTerminal() noexcept;
// Lets writes to a reader that has gone away (`tolvane-cli ... | head -1`) fail instead of ending
// the process, so that the upgrade goes on and the exit status still tells how it went.
void OutliveClosedOutput() noexcept;
// Columns of the terminal on standard output; 80 when it cannot tell.
int TerminalColumns() noexcept;

}  // namespace tolvane
