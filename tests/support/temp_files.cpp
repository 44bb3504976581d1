/*
 * Makes a fresh temporary directory for each test and removes it afterwards. Files are written to
 * and read from it whole, and test images are made from a fixed byte pattern.
 */
#include "tests/support/temp_files.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace tolvane::testing {

TempDir::TempDir() {
  namespace fs = std::filesystem;
  // A random name, created only if nobody else has it; the owner alone may enter.
  std::random_device seed;
  // Joins two draws from random_device into one 64-bit seed for the name generator.
  std::mt19937_64 random(static_cast<std::uint64_t>(seed()) << 32 | seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate =
        fs::temp_directory_path() / ("tolvane-test-" + std::to_string(random()));
    // create_directory returns false when the name already exists, so a taken name leads to
    // another try.
    if (fs::create_directory(candidate)) {
      // Replaces any rights from the umask with the owner's read, write and enter rights only.
      fs::permissions(candidate, fs::perms::owner_all);
      path_ = candidate.string();
      return;
    }
  }
  throw std::runtime_error("no fresh temporary directory");
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Gives the owner back the rights a test may have taken away, so that removal can proceed;
  // errors are ignored so the destructor never throws.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& name, const std::string& contents) const {
  const std::string file = path_ + "/" + name;
  // The temporary stream writes the file and closes it at the end of this statement, before the
  // path is returned.
  std::ofstream(file, std::ios::binary)
      .write(contents.data(), static_cast<std::streamsize>(contents.size()));
  return file;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  // A path that cannot be opened gives an empty string.
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string ImageBytes(std::size_t size) {
  std::string bytes(size, '\0');
  // Byte i is (7i + i/4096) mod 256, so each 4096-byte block is shifted by one: byte 1 is 7, byte
  // 37 is 259 & 0xFF = 3, and byte 4096 is 28673 & 0xFF = 1, not 0.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + (i >> 12)) & 0xFF);
  return bytes;
}

}  // namespace tolvane::testing
