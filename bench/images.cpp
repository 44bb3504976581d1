/*
 * Writes benchmark images with pwrite: dense ones block by block from a xorshift generator, and
 * sparse ones sized by ftruncate around a few random blocks. Any failure exits with status 1.
 */
#include "bench/images.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tolvane::bench {
namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// One 64-bit xorshift step per 8-byte word; a zero state would stay zero, and a tail shorter than
// 8 bytes is left untouched.
void FillRandom(std::vector<char>& block, std::uint64_t& state) {
  for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(block.data() + i, &state, 8);
  }
}

void WriteAt(int fd, const std::vector<char>& block, std::uint64_t offset, std::size_t size) {
  // Loops because pwrite may write less than asked; it always writes from the start of the block.
  for (std::size_t written = 0; written < size;) {
    const ssize_t n =
        ::pwrite(fd, block.data() + written, size - written, static_cast<off_t>(offset + written));
    if (n <= 0) Die("write");
    written += static_cast<std::size_t>(n);
  }
}

int Create(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Die(path);
  return fd;
}

}  // namespace

void MakeImage(const std::string& path, std::uint64_t size, std::uint64_t seed) {
  const int fd = Create(path);
  std::vector<char> block(1 << 20);
  seed |= 1;  // the generator never leaves zero
  for (std::uint64_t at = 0; at < size; at += block.size()) {
    FillRandom(block, seed);
    // The last block may be short: a 1.5 MiB image gets 1 MiB, then 0.5 MiB of a freshly filled
    // block.
    WriteAt(fd, block, at,
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at)));
  }
  ::close(fd);
}

void MakeSparseImage(const std::string& path, std::uint64_t size) {
  const int fd = Create(path);
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) Die(path);
  std::vector<char> block(1 << 20);
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  for (const std::uint64_t at :
       {std::uint64_t{0}, size / 2, (std::uint64_t{1} << 32) - block.size()}) {
    // Offsets whose block would pass the end are skipped: a 1 MiB image keeps only the block at 0.
    if (at + block.size() > size) continue;
    FillRandom(block, seed);
    WriteAt(fd, block, at, block.size());
  }
  FillRandom(block, seed);
  WriteAt(fd, block, size - 1, 1);
  ::close(fd);
}

}  // namespace tolvane::bench
