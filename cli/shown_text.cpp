/*
 * Escapes control bytes of outside text one at a time and leaves bytes from 0x80 up as they are.
 */
#include "cli/shown_text.h"

#include <cstdio>

namespace tolvane {

std::string ShownText(std::string_view text, bool keep_tabs) {
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 0x20 && byte != 0x7F) || (keep_tabs && c == '\t')) {
      shown += c;
      continue;
    }
    // Four characters plus the terminator, so 0x1B becomes \x1b.
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    shown += escaped;
  }
  return shown;
}

}  // namespace tolvane
