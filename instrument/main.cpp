// tolvane-instrument: a stand-in for the instrument's upgrade service.
#include <string_view>
#include <vector>

#include "service_options.h"
#include "upgrade_service.h"

int main(int argc, char** argv) {
  // Everything after the program name, as views into argv.
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  const auto command = tolvane::ParseServiceCommand(arguments);
  // Help, version and usage errors end with the status AnswerCommandLine gives; only kRun starts
  // the service.
  if (command.action != tolvane::CommandLine::Action::kRun) {
    return tolvane::AnswerCommandLine(command, "tolvane-instrument", tolvane::kServiceUsage);
  }
  return tolvane::RunUpgradeService(command.options);
}
