// SHA-256 over a stream of bytes in constant memory, so that the simulated instrument can report
// what it received without keeping it. Uses the processor's SHA instructions where there are any.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tolvane {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256() noexcept;
  void Update(std::span<const char> bytes) noexcept;
  // The digest of everything given to Update; the object starts over afterwards.
  Digest Finish() noexcept;

  static std::string Hex(const Digest& digest);

 private:
  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> block_{};
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;
};

namespace sha256_detail {
using Compressor = void (*)(std::uint32_t* state, const std::uint8_t* blocks,
                            std::size_t count) noexcept;
// The plain implementation, and the one using SHA instructions (null where there is none).
void CompressPortable(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) noexcept;
Compressor AcceleratedCompressor() noexcept;
}  // namespace sha256_detail

}  // namespace tolvane
