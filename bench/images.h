// Images for the benchmarks: random bytes that no compression or page sharing could shortcut.
#pragma once

#include <cstdint>
#include <string>

namespace tolvane::bench {

inline constexpr std::uint32_t kLoopback = 0x7F000001;  // 127.0.0.1, host order

// `size` bytes from a generator seeded with `seed`.
void MakeImage(const std::string& path, std::uint64_t size, std::uint64_t seed);

// A file of `size` bytes that is mostly a hole: random data at the start, in the middle, up to the
// 4 GiB mark and in the last byte, so that a lost or misplaced chunk changes the hash.
void MakeSparseImage(const std::string& path, std::uint64_t size);

}  // namespace tolvane::bench
