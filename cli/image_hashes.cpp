#include "cli/image_hashes.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "digest/sha256_digest.h"

namespace tolvane {

// One version of the file and its hash: a thread reads it behind the senders and hashes it. The
// senders and the thread meet under one lock only every kStep bytes.
class ImageHashes::Version {
 public:
  Version(const std::string& path, const FileIdentity& identity)
      : path_(path), identity_(identity) {
    // Short of descriptors, the file is opened again once the transfer has let go of its own.
    if (!Open() || state_ != State::kHashing) return;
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
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  const FileIdentity& identity() const { return identity_; }
  bool stale() const { return stale_.load(); }

  // A sender has sent `sent` bytes: the hash may read up to there. When it lags too far behind,
  // the sender waits, so that what it reads is still in the page cache.
  void Tell(std::uint64_t sent) {
    std::unique_lock lock(mutex_);
    readable_ = std::max(readable_, sent);
    changed_.notify_all();
    if (!thread_.joinable()) return;
    changed_.wait(lock, [&] { return state_ != State::kHashing || hashed_ + kLongestLag >= sent; });
  }

  Transfer::Digest Finish() {
    if (!thread_.joinable()) {
      const std::lock_guard inline_lock(inline_mutex_);
      if (CurrentState() == State::kHashing && (file_ || Open())) HashTo(identity_.size);
    }
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return state_ != State::kHashing; });
      if (state_ == State::kFailed) return {std::nullopt, unknown_because_};
    }
    // The bytes that went out are the bytes hashed only if the file did not change meanwhile: the
    // path must still lead to this version, unchanged.
    try {
      if (FirmwareFile(path_, FileSharing::kReadersOnly).Identity() == identity_) {
        return {hex_, {}};
      }
    } catch (const FileError&) {
    }
    stale_ = true;
    return {std::nullopt, kChanged};
  }

 private:
  enum class State { kHashing, kHashed, kFailed };
  static constexpr const char* kChanged = "the firmware file changed while it was sent";

  State CurrentState() {
    const std::lock_guard lock(mutex_);
    return state_;
  }

  // The hash's own handle on the file; false when the system had no descriptor for it.
  bool Open() {
    try {
      file_.emplace(path_, FileSharing::kReadersOnly);
      // The path may already lead to another version than the one the sender opened.
      if (file_->Identity() != identity_) End(State::kFailed, kChanged);
      return true;
    } catch (const FileError& error) {
      file_.reset();
      if (error.cause() == FileError::Cause::kNoDescriptors) return false;
      End(State::kFailed,
          std::string("the firmware file could not be read again: ") + error.what());
      return true;
    }
  }

  // On the thread that reads the file. It lets go of the file: it is nobody's business to hold it
  // between transfers.
  void End(State state, std::string hex_or_why) {
    file_.reset();
    {
      const std::lock_guard lock(mutex_);
      (state == State::kHashed ? hex_ : unknown_because_) = std::move(hex_or_why);
      state_ = state;
    }
    changed_.notify_all();
  }

  void Run() {
    for (;;) {
      std::uint64_t readable = 0;
      {
        std::unique_lock lock(mutex_);
        // For the senders to get further; the end of an empty image is there at once.
        changed_.wait(
            lock, [&] { return stopping_ || readable_ > hashed_ || hashed_ == identity_.size; });
        if (stopping_) return;
        readable = readable_;
      }
      HashTo(std::min(readable, identity_.size));
      if (CurrentState() != State::kHashing) return;
    }
  }

  // Hashes on from where the hash stands to `end`, and ends the hash at the end of the file.
  void HashTo(std::uint64_t end) {
    std::uint64_t hashed = Hashed();
    try {
      while (hashed < end) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(kStep, end - hashed));
        const std::size_t got = file_->Read({buffer_.get(), wanted});
        if (got == 0) throw FileError("the firmware file ended before its length");
        digest_.Update({buffer_.get(), got});
        hashed += got;
        {
          const std::lock_guard lock(mutex_);
          hashed_ = hashed;
        }
        changed_.notify_all();
      }
    } catch (const FileError& error) {
      // Cut short under us, most likely: nobody can vouch for any hash of it.
      End(State::kFailed,
          std::string("the firmware file could not be read again: ") + error.what());
      return;
    }
    if (hashed == identity_.size) End(State::kHashed, digest_.Finish());
  }

  std::uint64_t Hashed() {
    const std::lock_guard lock(mutex_);
    return hashed_;
  }

  const std::string path_;
  const FileIdentity identity_;
  // Used by the thread that hashes, or without one by the transfer that does.
  std::optional<FirmwareFile> file_;
  Sha256Digest digest_;
  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kStep);
  std::mutex inline_mutex_;  // without a thread: one transfer hashes, the others wait
  std::atomic<bool> stale_{false};

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t readable_ = 0;  // the furthest any sender has got
  std::uint64_t hashed_ = 0;
  State state_ = State::kHashing;
  std::string hex_;              // once kHashed
  std::string unknown_because_;  // once kFailed
  bool stopping_ = false;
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
