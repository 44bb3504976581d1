// One ordered record of everything a worker did to its view and its sockets, so that tests can
// compare whole sequences at once.
#pragma once

#include <string>
#include <vector>

namespace tolvane::testing {

using Journal = std::vector<std::string>;

}  // namespace tolvane::testing
