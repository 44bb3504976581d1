// One firmware image to one or more instruments: the input checks for every address first, then
// one engine worker per instrument, up to `jobs` at once, and the exit status of the worst.
#pragma once

#include "cli_options.h"

namespace tolvane {

int RunUpgradeBatch(const CliOptions& options, bool output_is_terminal);

}  // namespace tolvane
