// The readiness-reply rule against an independent reading of it: the reply lands in a zeroed
// buffer of kReplyBufferSize bytes and is compared as a C string with "READY".
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "engine/protocol.h"

namespace {

// One byte more than the buffer and zeroed, so that the comparison ends inside it even when all
// kReplyBufferSize received bytes are non-zero.
bool ReferenceRule(std::string_view received) {
  std::array<char, tolvane::kReplyBufferSize + 1> buffer{};
  std::copy_n(received.begin(), std::min(received.size(), tolvane::kReplyBufferSize),
              buffer.begin());
  return std::strcmp(buffer.data(), tolvane::kReadyReply.data()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // One receive call never reads more than the buffer holds.
  const std::string_view received = input.substr(0, tolvane::kReplyBufferSize);
  const bool expected = ReferenceRule(received);
  if (tolvane::IsReadyReply(received) != expected) std::abort();

  // Handing over the whole zeroed buffer instead of the bytes received must not change the verdict.
  std::array<char, tolvane::kReplyBufferSize> buffer{};
  std::copy(received.begin(), received.end(), buffer.begin());
  if (tolvane::IsReadyReply({buffer.data(), buffer.size()}) != expected) std::abort();
  return 0;
}
