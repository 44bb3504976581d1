#include "cli/image_hashes.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <system_error>
#include <thread>

#include "digest/sha256_digest.h"

namespace tolvane {

// One version of the file and its hash: a thread reads it behind the senders and hashes it.
class ImageHashes::Version {
 public:
  Version(const std::string& path, const FileIdentity& identity)
      : path_(path), identity_(identity) {
    // Short of descriptors, the file is opened again once the transfer has let go of its own.
    if (!Open() || state_.load() != kHashing) return;
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      // No thread to be had: the first transfer to finish hashes the file itself.
    }
  }

  Version(const Version&) = delete;
  Version& operator=(const Version&) = delete;

  ~Version() {
    if (!thread_.joinable()) return;
    readable_.store(kStopping);
    readable_.notify_all();
    thread_.join();
  }

  const FileIdentity& identity() const { return identity_; }
  bool stale() const { return stale_.load(); }

  // A sender has sent `sent` bytes: the hash may read up to there. When it lags too far behind,
  // the sender waits, so that what it reads is still in the page cache.
  void Tell(std::uint64_t sent) {
    std::uint64_t known = readable_.load(std::memory_order_relaxed);
    while (sent > known && !readable_.compare_exchange_weak(known, sent)) {
    }
    if (sent > known) readable_.notify_one();
    if (!thread_.joinable()) return;
    for (std::uint64_t hashed = hashed_.load();
         state_.load() == kHashing && hashed + kLongestLag < sent; hashed = hashed_.load()) {
      hashed_.wait(hashed);
    }
  }

  Transfer::Digest Finish() {
    if (!thread_.joinable()) {
      const std::lock_guard lock(inline_mutex_);
      if (state_.load() == kHashing && (file_ || Open())) HashTo(identity_.size);
    }
    for (int state = state_.load(); state == kHashing; state = state_.load()) state_.wait(state);
    if (state_.load() != kHashed) return {std::nullopt, unknown_because_};
    // The bytes that went out are the bytes hashed only if the file did not change meanwhile.
    try {
      if (file_->Identity() == identity_) return {hex_, {}};
    } catch (const FileError&) {
    }
    stale_ = true;
    return {std::nullopt, kChanged};
  }

 private:
  static constexpr std::uint64_t kStopping = std::numeric_limits<std::uint64_t>::max();
  static constexpr const char* kChanged = "the firmware file changed while it was sent";
  enum State : int { kHashing, kHashed, kFailed };

  // The hash's own handle on the file; false when the system had no descriptor for it.
  bool Open() {
    try {
      file_.emplace(path_, FileSharing::kReadersOnly);
      // The path may already lead to another version than the one the sender opened.
      if (file_->Identity() != identity_) Fail(kChanged);
      return true;
    } catch (const FileError& error) {
      file_.reset();
      if (error.cause() == FileError::Cause::kNoDescriptors) return false;
      Fail(std::string("the firmware file could not be read again: ") + error.what());
      return true;
    }
  }

  void Fail(std::string why) {
    unknown_because_ = std::move(why);
    state_ = kFailed;
    hashed_.notify_all();
    state_.notify_all();
  }

  void Run() {
    while (state_.load() == kHashing) {
      const std::uint64_t readable = readable_.load();
      if (readable == kStopping) return;
      const std::uint64_t hashed = hashed_.load();
      if (readable <= hashed && hashed < identity_.size) {
        readable_.wait(readable);  // for the senders to get further
        continue;
      }
      HashTo(std::min(readable, identity_.size));
    }
  }

  // Hashes on from where the hash stands to `end`, and ends the hash at the end of the file.
  void HashTo(std::uint64_t end) {
    std::uint64_t hashed = hashed_.load();
    try {
      while (hashed < end) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(kStep, end - hashed));
        const std::size_t got = file_->Read({buffer_.get(), wanted});
        if (got == 0) throw FileError("the firmware file ended before its length");
        digest_.Update({buffer_.get(), got});
        hashed += got;
        hashed_.store(hashed);
        hashed_.notify_all();
      }
      if (hashed < identity_.size) return;
      hex_ = digest_.Finish();
      state_ = kHashed;
    } catch (const FileError& error) {
      // Cut short under us, most likely: nobody can vouch for any hash of it.
      Fail(std::string("the firmware file could not be read again: ") + error.what());
      return;
    }
    hashed_.notify_all();
    state_.notify_all();
  }

  const std::string path_;
  const FileIdentity identity_;
  std::optional<FirmwareFile> file_;
  Sha256Digest digest_;
  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kStep);
  std::string hex_;                         // once kHashed
  std::string unknown_because_;             // once kFailed
  std::atomic<std::uint64_t> readable_{0};  // the furthest any sender has got
  std::atomic<std::uint64_t> hashed_{0};
  std::atomic<int> state_{kHashing};
  std::atomic<bool> stale_{false};
  std::mutex inline_mutex_;  // without a thread: one transfer hashes, the others wait
  std::thread thread_;
};

ImageHashes::ImageHashes(std::string path) : path_(std::move(path)) {}

ImageHashes::~ImageHashes() = default;

ImageHashes::Transfer ImageHashes::Begin(const FileIdentity& opened) {
  const std::lock_guard lock(mutex_);
  for (const auto& version : versions_) {
    if (version->identity() == opened && !version->stale()) return Transfer(version);
  }
  return Transfer(versions_.emplace_back(std::make_shared<Version>(path_, opened)));
}

std::size_t ImageHashes::versions() const {
  const std::lock_guard lock(mutex_);
  return versions_.size();
}

ImageHashes::Transfer::Transfer(std::shared_ptr<Version> version) : version_(std::move(version)) {}
ImageHashes::Transfer::Transfer(Transfer&&) noexcept = default;
ImageHashes::Transfer& ImageHashes::Transfer::operator=(Transfer&&) noexcept = default;
ImageHashes::Transfer::~Transfer() = default;

void ImageHashes::Transfer::Progress(std::uint64_t sent) {
  if (!version_ || (sent - told_ < kStep && sent != version_->identity().size)) return;
  told_ = sent;
  version_->Tell(sent);
}

ImageHashes::Transfer::Digest ImageHashes::Transfer::Finish() {
  if (!version_) return {std::nullopt, "the firmware file was not opened"};
  return version_->Finish();
}

}  // namespace tolvane
