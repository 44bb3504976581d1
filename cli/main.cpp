// tolvane-cli: the firmware upgrade from a terminal or a script.
#include <string_view>
#include <vector>

#include "cli/cli_options.h"
#include "cli/terminal.h"
#include "cli/upgrade_batch.h"

int main(int argc, char** argv) {
  tolvane::OutliveClosedOutput();
  // The arguments without the program's name, as views into argv, which stays valid for the whole
  // run.
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  const auto command = tolvane::ParseCliCommand(arguments);
  // Anything but a run is answered here and its status returned; only a run's options reach
  // RunUpgradeBatch, whose result is the exit status.
  if (command.action != tolvane::CommandLine::Action::kRun) {
    return tolvane::AnswerCommandLine(command, "tolvane-cli", tolvane::kCliUsage);
  }
  return tolvane::RunUpgradeBatch(command.options);
}
