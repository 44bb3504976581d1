// The simulated upgrade service: listens, then serves one connection after another.
#pragma once

#include "service_options.h"

namespace tolvane {

// Prints "listening on ADDR:PORT" once the port is open, then one line per connection, until
// options.count connections have been served or SIGINT/SIGTERM arrives. Returns the exit status.
int RunUpgradeService(const ServiceOptions& options);

}  // namespace tolvane
