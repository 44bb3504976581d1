// The exchange with the instrument's upgrade service: one TCP connection per upgrade,
// "REQUEST" out, "READY" back, the image size as decimal digits, then the image bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane {

inline constexpr std::uint16_t kUpgradePort = 7000;
inline constexpr std::size_t kChunkSize = 4096;
inline constexpr std::size_t kReplyBufferSize = 100;

inline constexpr std::string_view kRequest = "REQUEST";
inline constexpr std::string_view kReadyReply = "READY";

// The reply buffer is zeroed before the one receive call, so the reply is what was received up to
// the first zero byte (or all of it). Only exactly "READY" is accepted: trailing zero bytes are
// fine, anything else before or after the letters is not.
bool IsReadyReply(std::string_view received) noexcept;

// Bytes of the exchange as printable text, with the escapes tolvane-instrument's --reply takes
// (\0 \r \n \t \\ \xHH) and \" for a quote, so that a reply shows between quotes as it came.
std::string EscapeBytes(std::string_view bytes);

// Room for the decimal digits of any 64-bit length.
using SizeTextBuffer = std::array<char, 20>;

// The image length as plain decimal digits: no sign, no leading zeros, no terminator.
std::string_view FormatSizeText(std::uint64_t length, SizeTextBuffer& buffer) noexcept;

}  // namespace tolvane
