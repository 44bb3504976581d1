#include "image_hasher.h"

#include <system_error>

namespace tolvane {
namespace {

// The hashing thread takes the bytes in batches of this size, so that it is woken once per batch
// rather than once per chunk; the sender waits once this many batches are pending, so that
// memory stays small however slow the hashing.
constexpr std::size_t kBatch = 32 * 1024;
constexpr std::size_t kMostPending = 4 * kBatch;

}  // namespace

ImageHasher::ImageHasher() {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // No thread to be had (the process limit): the sender hashes as it goes.
  }
}

ImageHasher::~ImageHasher() {
  Stop();
}

void ImageHasher::Add(std::span<const char> bytes) {
  if (!thread_.joinable()) {
    digest_.Update(bytes);
    return;
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return pending_.size() < kMostPending; });
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  if (pending_.size() >= kBatch) changed_.notify_all();
}

std::string ImageHasher::Finish() {
  Stop();
  return digest_.Finish();
}

void ImageHasher::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void ImageHasher::Run() {
  std::vector<char> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return pending_.size() >= kBatch || finishing_; });
    if (pending_.empty()) return;  // finishing, and everything hashed
    batch.swap(pending_);
    changed_.notify_all();  // room for the sender
    lock.unlock();
    digest_.Update(batch);
    batch.clear();
    lock.lock();
  }
}

}  // namespace tolvane
