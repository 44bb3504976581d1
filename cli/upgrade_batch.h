// One run of tolvane-cli: every input checked before anything is sent (the addresses with the
// window's checks, the firmware file, the report), then the scheduler's upgrades; the exit status.
#pragma once

#include "cli/cli_options.h"

namespace tolvane {

int RunUpgradeBatch(const CliOptions& options);

}  // namespace tolvane
