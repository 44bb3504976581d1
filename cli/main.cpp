// tolvane-cli: the firmware upgrade from a terminal or a script.
#include <cstdio>
#include <string_view>
#include <vector>

#include "cli_options.h"
#include "terminal.h"
#include "tolvane_version.h"
#include "upgrade_batch.h"

int main(int argc, char** argv) {
  tolvane::OutliveClosedOutput();
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  const auto command = tolvane::ParseCliCommand(arguments);
  switch (command.action) {
    case tolvane::CliCommand::Action::kHelp:
      std::fputs(tolvane::kCliHelp, stdout);
      return tolvane::kExitCompleted;
    case tolvane::CliCommand::Action::kVersion:
      std::puts("tolvane-cli " TOLVANE_VERSION_TEXT);
      return tolvane::kExitCompleted;
    case tolvane::CliCommand::Action::kUsageError:
      std::fprintf(stderr, "tolvane-cli: %s\n%s", command.error.c_str(), tolvane::kCliUsage);
      return tolvane::kExitUsage;
    case tolvane::CliCommand::Action::kUpgrade:
      break;
  }
  return tolvane::RunUpgradeBatch(command.options);
}
