// The image's SHA-256, taken on a thread of its own from the chunks as they are sent, so that the
// next chunk goes out while the last ones are hashed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "digest/sha256_digest.h"

namespace tolvane {

class ImageHasher {
 public:
  ImageHasher();
  ImageHasher(const ImageHasher&) = delete;
  ImageHasher& operator=(const ImageHasher&) = delete;
  // Without Finish: the bytes given are hashed and dropped.
  ~ImageHasher();

  // Copies the bytes for the hashing thread; waits only when it is far behind.
  void Add(std::span<const char> bytes);
  // The digest of everything added, in lower-case hex; once only.
  std::string Finish();

 private:
  void Run();
  void Stop();

  Sha256Digest digest_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<char> pending_;  // added, not yet taken by the hashing thread
  bool finishing_ = false;
  std::thread thread_;
};

}  // namespace tolvane
