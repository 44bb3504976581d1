/*
 * Checks the instrument's reply, renders exchange bytes as escaped printable text, and writes the
 * image length as decimal digits into a caller's buffer.
 */
#include "protocol.h"

#include <charconv>

namespace tolvane {

bool IsReadyReply(std::string_view received) noexcept {
  // With no zero byte, find gives npos and substr keeps everything, so "READY\0\0" passes while
  // "READY\r\n" and an empty reply fail.
  return received.substr(0, received.find('\0')) == kReadyReply;
}

std::string EscapeBytes(std::string_view bytes) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const char byte : bytes) {
    switch (byte) {
      case '\0':
        text += "\\0";
        break;
      case '\r':
        text += "\\r";
        break;
      case '\n':
        text += "\\n";
        break;
      case '\t':
        text += "\\t";
        break;
      case '\\':
        text += "\\\\";
        break;
      case '"':
        text += "\\\"";
        break;
      default:
        if (byte >= 0x20 && byte < 0x7F) {
          text += byte;
        } else {
          // Where char is signed, bytes from 0x80 up are negative and fail the range test above;
          // converting to unsigned first makes 0xFF come out as \xff.
          const auto value = static_cast<unsigned char>(byte);
          text += "\\x";
          text += kHex[value >> 4];
          text += kHex[value & 0x0F];
        }
    }
  }
  return text;
}

std::string_view FormatSizeText(std::uint64_t length, SizeTextBuffer& buffer) noexcept {
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), length);
  (void)error;  // 20 characters hold every 64-bit value
  // The view points into `buffer`, so it is valid only while that buffer lives and is not
  // rewritten; 4096 gives "4096".
  return {buffer.data(), static_cast<std::size_t>(end - buffer.data())};
}

}  // namespace tolvane
