// The string table of the operator window.
#pragma once

#include <string_view>

#include "engine/messages.h"
#include "res/resource.h"

namespace tolvane::res {

inline constexpr std::string_view kAboutMenuText = "&About Tolvane...";
// Asked before the window closes through Exit.
inline constexpr std::string_view kExitQuestion = "Exiting Firmware Upgrade Utility!";

// The text of string `id`; empty when the table has no such string.
constexpr std::string_view LoadString(int id) noexcept {
  switch (id) {
    case IDS_ABOUT_MENU:
      return kAboutMenuText;
    case IDS_SOCKET_INIT_FAILED:
      return kSocketsInitFailed;
    default:
      return {};
  }
}

}  // namespace tolvane::res
