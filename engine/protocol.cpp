#include "protocol.h"

#include <charconv>

namespace tolvane {

bool IsReadyReply(std::string_view received) noexcept {
  return received.substr(0, received.find('\0')) == kReadyReply;
}

std::string_view FormatSizeText(std::uint64_t length, SizeTextBuffer& buffer) noexcept {
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), length);
  (void)error;  // 20 characters hold every 64-bit value
  return {buffer.data(), static_cast<std::size_t>(end - buffer.data())};
}

}  // namespace tolvane
