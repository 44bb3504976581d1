#pragma once

#include <cstddef>
#include <string>

namespace tolvane::testing {

// A fresh directory under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // Writes `contents` to a file `name` in this directory and returns its path.
  std::string Write(const std::string& name, const std::string& contents) const;

 private:
  std::string path_;
};

// The whole contents of the file at `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// `size` bytes that differ from offset to offset, so a dropped or repeated chunk shows.
std::string ImageBytes(std::size_t size);

}  // namespace tolvane::testing
