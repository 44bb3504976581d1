// Text from outside (an address list, a signed comment) as a line of the terminal shows it.
#pragma once

#include <string>
#include <string_view>

namespace tolvane {

// Control bytes (a NUL in an address list, say) as \xHH, the tab too unless `keep_tabs`, so that
// the line reads as it stands and nothing in it steers the terminal.
std::string ShownText(std::string_view text, bool keep_tabs = false);

}  // namespace tolvane
