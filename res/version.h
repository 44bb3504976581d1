// The version block of the Tolvane executable.
#pragma once

#include <string_view>

namespace tolvane::res {

inline constexpr std::string_view kFileVersion = "1.0.0.1";
inline constexpr std::string_view kProductVersion = "1.0.0.1";
inline constexpr std::string_view kFileDescription = "Tolvane MFC Application";
inline constexpr std::string_view kInternalName = "Tolvane";
inline constexpr std::string_view kProductName = "Tolvane Application";

}  // namespace tolvane::res
