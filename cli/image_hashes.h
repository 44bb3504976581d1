// The SHA-256 of the image, taken once per version of the file for the whole run by a reader of
// its own: each version's hasher opens the file itself (shared, as the transfers do) and reads it
// at its own pace, never at an instrument's. In the same pass it takes a keyed tag (KeyedTag) of
// the whole image, and each transfer takes the same tag of the very blocks it sends: before the
// orderly end, a transfer whose tag differs sent bytes other than the ones hashed, and fails as a
// file error. So the SHA-256 a transfer names is that of the bytes it sent, with one SHA-256 per
// version, however many instruments, and also when a writer changes the file without leaving a
// trace in its times (through a shared mapping, say).
//
// A version whose hasher cannot read it whole and unchanged has no known hash, and the reason is
// given. Without a thread to be had, the first transfer that needs the hash takes it itself.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "digest/keyed_tag.h"
#include "engine/firmware_file.h"
#include "engine/image_observer.h"

namespace tolvane {

class ImageHashes {
 public:
  explicit ImageHashes(std::string path);
  ImageHashes(const ImageHashes&) = delete;
  ImageHashes& operator=(const ImageHashes&) = delete;
  // Stops the hashers; hashes never asked for are dropped unfinished.
  ~ImageHashes();

  struct Hash {
    std::optional<std::string> sha256;  // lower-case hex
    std::string unknown_because;        // when there is none
  };

  class Version;

  // Starts hashing the version of the file that `file` is open on, reading through that very
  // descriptor, and gives the version's identity.
  FileIdentity Start(std::unique_ptr<FirmwareFile> file);
  // The SHA-256 of `version`, once its hasher is done; starts one if there is none yet.
  Hash Wait(const FileIdentity& version);

  // One transfer's observer: the tag of the blocks it sends, checked against its version's.
  class SentImageCheck final : public ImageObserver {
   public:
    // `approved`: the run was given the image's SHA-256, which the refusal says.
    SentImageCheck(ImageHashes& hashes, bool approved);
    ~SentImageCheck() override;

    void ImageOpened(const FileIdentity& image) override;
    void BlockRead(std::uint64_t offset, std::span<const char> block) override;
    // Waits for the version's hasher: only as long as that reader of the file takes.
    std::optional<std::string> CheckSent() override;

    // Once CheckSent has accepted the bytes: the SHA-256 of what was sent, or why it is not known.
    const Hash& hash() const { return hash_; }

   private:
    ImageHashes& hashes_;
    const bool approved_;
    std::shared_ptr<Version> version_;
    KeyedTag tag_;
    Hash hash_{std::nullopt, "the image was not sent whole"};
  };

  // How many versions of the file this run has hashed or is hashing.
  std::size_t versions() const;

 private:
  std::shared_ptr<Version> VersionOf(const FileIdentity& identity,
                                     std::unique_ptr<FirmwareFile> file);

  const std::string path_;
  const KeyedTag::Key key_;  // the run's; never leaves the process
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Version>> versions_;
};

}  // namespace tolvane
