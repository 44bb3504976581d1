#include "cli/image_hashes.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "digest/sha256_digest.h"
#include "engine/upgrade_view.h"

namespace tolvane {

// One version of the file and its hash. The feeder is the one transfer whose blocks are hashed;
// `lent_` blocks have gone through the ring so far and `digested_` of them are hashed.
class ImageHashes::Version {
 public:
  Version(const std::string& path, const FileIdentity& identity)
      : path_(path), identity_(identity) {
    if (identity_.size == 0) {
      hex_ = digest_.Finish();
      return;
    }
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      // No thread to be had: the feeder hashes each block itself before sending it.
    }
  }

  Version(const Version&) = delete;
  Version& operator=(const Version&) = delete;

  ~Version() {
    if (!thread_.joinable()) return;
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  const FileIdentity& identity() const { return identity_; }

  std::span<char> Lend(std::uint64_t transfer, std::uint64_t offset, std::size_t size) {
    std::unique_lock lock(mutex_);
    // The hash goes on with whichever transfer reaches the point where it stands.
    if (feeder_ == 0 && !hex_ && offset == queued_) feeder_ = transfer;
    if (feeder_ != transfer || !thread_.joinable()) return {};
    if (!ring_) ring_ = std::make_unique_for_overwrite<char[]>(kRingBlocks * kImageBlockSize);
    changed_.wait(lock, [&] { return lent_ - digested_ < kRingBlocks; });
    return {Slot(lent_), size};
  }

  void Take(std::uint64_t transfer, std::span<const char> block) {
    std::unique_lock lock(mutex_);
    if (feeder_ != transfer) return;
    queued_ += block.size();
    if (thread_.joinable()) {
      sizes_[lent_ % kRingBlocks] = block.size();
      ++lent_;
    } else {
      // Only the feeder touches the digest without a thread.
      lock.unlock();
      digest_.Update(block);
      lock.lock();
      Count(block.size());
    }
    changed_.notify_all();
  }

  void Leave(std::uint64_t transfer) {
    {
      const std::lock_guard lock(mutex_);
      if (feeder_ != transfer) return;
      feeder_ = 0;
    }
    changed_.notify_all();
  }

  Transfer::Digest Finish(std::uint64_t transfer) {
    std::unique_lock lock(mutex_);
    if (feeder_ == transfer) feeder_ = 0;  // every block it read is in the hash's hands
    changed_.notify_all();
    changed_.wait(lock, [&] { return hex_ || (feeder_ == 0 && digested_ == lent_); });
    if (hex_) return {hex_, {}};
    // The transfer that fed the hash ended early: read the file again, holding the feeder's
    // place so that nobody else feeds meanwhile.
    feeder_ = transfer;
    lock.unlock();
    Transfer::Digest digest = HashAgain();
    lock.lock();
    feeder_ = 0;
    if (digest.sha256 && !hex_) hex_ = digest.sha256;
    changed_.notify_all();
    return digest;
  }

 private:
  char* Slot(std::uint64_t block) { return ring_.get() + block % kRingBlocks * kImageBlockSize; }

  // Under the lock: `bytes` more are hashed; at the end of the image the hash is there.
  void Count(std::size_t bytes) {
    hashed_ += bytes;
    if (hashed_ == identity_.size) hex_ = digest_.Finish();
  }

  void Run() {
    std::unique_lock lock(mutex_);
    while (!hex_) {
      changed_.wait(lock, [&] { return stopping_ || digested_ < lent_; });
      if (stopping_) return;
      const std::span<const char> block(Slot(digested_), sizes_[digested_ % kRingBlocks]);
      lock.unlock();
      digest_.Update(block);
      lock.lock();
      ++digested_;
      Count(block.size());
      changed_.notify_all();
    }
  }

  Transfer::Digest HashAgain() const {
    try {
      FirmwareFile file(path_, FileSharing::kReadersOnly);
      Sha256Digest digest;
      const auto buffer = std::make_unique_for_overwrite<char[]>(kImageBlockSize);
      for (std::uint64_t done = 0; done < identity_.size;) {
        const auto wanted = static_cast<std::size_t>(
            std::min<std::uint64_t>(kImageBlockSize, identity_.size - done));
        const std::size_t got = file.Read({buffer.get(), wanted});
        if (got == 0) throw FileError("it ended before its length");
        digest.Update({buffer.get(), got});
        done += got;
      }
      // Read to the end and unchanged: still the version that was sent.
      if (file.Identity() != identity_) {
        return {std::nullopt, "the firmware file changed after it was sent"};
      }
      return {digest.Finish(), {}};
    } catch (const FileError& error) {
      return {std::nullopt,
              std::string("the firmware file could not be read again: ") + error.what()};
    }
  }

  const std::string path_;
  const FileIdentity identity_;
  Sha256Digest digest_;  // used by the thread, or without one by the feeder
  std::unique_ptr<char[]> ring_;
  std::size_t sizes_[kRingBlocks] = {};

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t feeder_ = 0;  // 0: none
  std::uint64_t queued_ = 0;  // bytes given to the hash: where the next feeder must start
  std::uint64_t lent_ = 0, digested_ = 0;
  std::uint64_t hashed_ = 0;
  std::optional<std::string> hex_;
  bool stopping_ = false;
  std::thread thread_;
};

ImageHashes::ImageHashes(std::string path) : path_(std::move(path)) {}

ImageHashes::~ImageHashes() = default;

ImageHashes::Transfer ImageHashes::Begin(const FileIdentity& opened) {
  const std::lock_guard lock(mutex_);
  for (const auto& version : versions_) {
    if (version->identity() == opened) return Transfer(version);
  }
  return Transfer(versions_.emplace_back(std::make_shared<Version>(path_, opened)));
}

std::size_t ImageHashes::versions() const {
  const std::lock_guard lock(mutex_);
  return versions_.size();
}

ImageHashes::Transfer::Transfer(std::shared_ptr<Version> version) : version_(std::move(version)) {
  static std::atomic<std::uint64_t> last_id{0};
  id_ = ++last_id;
}

ImageHashes::Transfer::Transfer(Transfer&& other) noexcept
    : version_(std::move(other.version_)), id_(other.id_) {}

ImageHashes::Transfer& ImageHashes::Transfer::operator=(Transfer&& other) noexcept {
  if (this != &other) {
    if (version_) version_->Leave(id_);
    version_ = std::move(other.version_);
    id_ = other.id_;
  }
  return *this;
}

ImageHashes::Transfer::~Transfer() {
  if (version_) version_->Leave(id_);
}

std::span<char> ImageHashes::Transfer::BlockBuffer(std::uint64_t offset, std::size_t size) {
  return version_ ? version_->Lend(id_, offset, size) : std::span<char>{};
}

void ImageHashes::Transfer::BlockRead(std::uint64_t, std::span<const char> block) {
  if (version_) version_->Take(id_, block);
}

ImageHashes::Transfer::Digest ImageHashes::Transfer::Finish() {
  if (!version_) return {std::nullopt, "the firmware file was not opened"};
  return version_->Finish(id_);
}

}  // namespace tolvane
