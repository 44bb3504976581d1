#include "cli/image_hashes.h"

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "digest/sha256_digest.h"

namespace tolvane {
namespace {

// The hasher's reads: large enough that a read costs little beside hashing it.
constexpr std::size_t kHashBlockSize = 1024 * 1024;

// A thread that takes none of the signals that the interrupt watcher waits for, also when it
// starts before the watcher blocks them: it is born with every signal blocked.
template <typename Function>
std::thread ThreadWithoutSignals(Function function) {
#ifdef _WIN32
  return std::thread(std::move(function));
#else
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  struct Restore {
    sigset_t& mask;
    ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{before};
  return std::thread(std::move(function));
#endif
}

}  // namespace

// One version of the file, its hasher and, once that is done, its SHA-256 and keyed tag.
class ImageHashes::Version {
 public:
  Version(const std::string& path, const FileIdentity& identity, const KeyedTag::Key& key,
          std::unique_ptr<FirmwareFile> file)
      : path_(path), identity_(identity), key_(key), file_(std::move(file)) {
    try {
      thread_ = ThreadWithoutSignals([this] { Run(); });
    } catch (const std::system_error&) {
      // No thread to be had: the first that waits takes the hash itself.
    }
  }
  Version(const Version&) = delete;
  Version& operator=(const Version&) = delete;

  ~Version() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  const FileIdentity& identity() const { return identity_; }

  struct Reference {
    Hash hash;
    std::optional<KeyedTag::Tag> tag;
  };

  // Waits for the hasher, or is the hasher when nobody else is.
  const Reference& Wait() {
    Run();
    std::unique_lock lock(mutex_);
    done_changed_.wait(lock, [&] { return done_; });
    return reference_;
  }

 private:
  // The hash, by whichever comes first: the thread, or a waiter without one.
  void Run() {
    {
      const std::lock_guard lock(mutex_);
      if (std::exchange(claimed_, true)) return;
    }
    Reference reference = HashFile();
    const std::lock_guard lock(mutex_);
    reference_ = std::move(reference);
    done_ = true;
    file_.reset();
    done_changed_.notify_all();
  }

  Reference HashFile() {
    try {
      if (!file_) file_ = std::make_unique<FirmwareFile>(path_, FileSharing::kReadersOnly);
      if (file_->Identity() != identity_) {
        return Unknown("the firmware file changed before it was hashed");
      }
      Sha256Digest sha256;
      KeyedTag tag(key_);
      const auto buffer = std::make_unique_for_overwrite<char[]>(kHashBlockSize);
      // Exactly the version's length, as the transfers send it, in one pass for both.
      for (std::uint64_t done = 0; done < identity_.size;) {
        if (stopping_) return Unknown("the run ended first");
        const auto wanted = static_cast<std::size_t>(
            std::min<std::uint64_t>(kHashBlockSize, identity_.size - done));
        const std::size_t got = file_->Read({buffer.get(), wanted});
        if (got == 0) return Unknown("the firmware file ended before its length");
        const std::span<const char> block(buffer.get(), got);
        sha256.Update(block);
        tag.Update(block);
        done += got;
      }
      // Read to the end and unchanged: a hash of this version.
      if (file_->Identity() != identity_) {
        return Unknown("the firmware file changed while it was hashed");
      }
      return {{sha256.Finish(), {}}, tag.Finish()};
    } catch (const FileError& error) {
      return Unknown(std::string("the firmware file could not be read: ") + error.what());
    } catch (const std::runtime_error& error) {
      return Unknown(error.what());
    }
  }

  static Reference Unknown(std::string why) { return {{std::nullopt, std::move(why)}, {}}; }

  const std::string path_;
  const FileIdentity identity_;
  const KeyedTag::Key key_;
  std::unique_ptr<FirmwareFile> file_;  // the hasher's own
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool claimed_ = false;
  bool done_ = false;
  Reference reference_;
  std::thread thread_;  // last: it starts once everything else is there
};

ImageHashes::ImageHashes(std::string path) : path_(std::move(path)), key_(KeyedTag::NewKey()) {}

ImageHashes::~ImageHashes() = default;

std::shared_ptr<ImageHashes::Version> ImageHashes::VersionOf(const FileIdentity& identity,
                                                             std::unique_ptr<FirmwareFile> file) {
  const std::lock_guard lock(mutex_);
  for (const auto& version : versions_) {
    if (version->identity() == identity) return version;
  }
  return versions_.emplace_back(std::make_shared<Version>(path_, identity, key_, std::move(file)));
}

FileIdentity ImageHashes::Start(std::unique_ptr<FirmwareFile> file) {
  const FileIdentity identity = file->Identity();
  VersionOf(identity, std::move(file));
  return identity;
}

ImageHashes::Hash ImageHashes::Wait(const FileIdentity& version) {
  return VersionOf(version, nullptr)->Wait().hash;
}

std::size_t ImageHashes::versions() const {
  const std::lock_guard lock(mutex_);
  return versions_.size();
}

ImageHashes::SentImageCheck::SentImageCheck(ImageHashes& hashes, bool approved)
    : hashes_(hashes), approved_(approved), tag_(hashes.key_) {}

ImageHashes::SentImageCheck::~SentImageCheck() = default;

void ImageHashes::SentImageCheck::ImageOpened(const FileIdentity& image) {
  version_ = hashes_.VersionOf(image, nullptr);
}

void ImageHashes::SentImageCheck::BlockRead(std::uint64_t, std::span<const char> block) {
  tag_.Update(block);
}

std::optional<std::string> ImageHashes::SentImageCheck::CheckSent() {
  const Version::Reference& reference = version_->Wait();
  if (!reference.tag) {
    // Nobody can vouch for the bytes: the transfer's own checks of the file held, so it ends
    // complete, without a hash.
    hash_ = reference.hash;
    return std::nullopt;
  }
  if (!tag_.Matches(*reference.tag)) {
    return approved_ ? "the bytes sent are not the approved image"
                     : "the firmware file changed while it was sent";
  }
  hash_ = reference.hash;
  return std::nullopt;
}

}  // namespace tolvane
