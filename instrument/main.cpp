// tolvane-instrument: a stand-in for the instrument's upgrade service.
#include <cstdio>
#include <string_view>
#include <vector>

#include "service_options.h"
#include "tolvane_version.h"
#include "upgrade_service.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  const auto command = tolvane::ParseServiceCommand(arguments);
  switch (command.action) {
    case tolvane::ServiceCommand::Action::kHelp:
      std::fputs(tolvane::kServiceHelp, stdout);
      return 0;
    case tolvane::ServiceCommand::Action::kVersion:
      std::puts("tolvane-instrument " TOLVANE_VERSION_TEXT);
      return 0;
    case tolvane::ServiceCommand::Action::kUsageError:
      std::fprintf(stderr, "tolvane-instrument: %s\n%s", command.error.c_str(),
                   tolvane::kServiceUsage);
      return 64;
    case tolvane::ServiceCommand::Action::kServe:
      break;
  }
  return tolvane::RunUpgradeService(command.options);
}
