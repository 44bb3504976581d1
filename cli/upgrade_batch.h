// One firmware image to one or more instruments: the input checks for every address first, then
// one engine worker per instrument, up to `jobs` at once, each retried as asked, and the exit
// status of the worst. Ctrl-C cuts the run short with status 130.
#pragma once

#include "cli_options.h"

namespace tolvane {

int RunUpgradeBatch(const CliOptions& options);

}  // namespace tolvane
