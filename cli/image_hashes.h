// The SHA-256 of the image, taken once per version of the file for the whole run. A thread of its
// own reads the file a bounded distance behind the furthest sender, so that a sender hands over
// nothing but a count of the bytes it has sent, and the bytes it reads are still in the page
// cache. Every transfer of the same unchanged version shares the one hash.
//
// The hash is of the bytes as they were sent only if the file did not change meanwhile: the
// version's identity (FileIdentity) is compared when a transfer opens the file and again when it
// has sent the whole image, and a transfer during which it changed gets no hash.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/firmware_file.h"

namespace tolvane {

class ImageHashes {
 public:
  explicit ImageHashes(std::string path);
  ImageHashes(const ImageHashes&) = delete;
  ImageHashes& operator=(const ImageHashes&) = delete;
  // Stops the hashing threads; hashes never asked for are dropped unfinished.
  ~ImageHashes();

  class Version;

  // One transfer's part in the hash of the version it sends.
  class Transfer {
   public:
    Transfer() = default;
    explicit Transfer(std::shared_ptr<Version> version);
    Transfer(Transfer&&) noexcept;
    Transfer& operator=(Transfer&&) noexcept;
    ~Transfer();

    // After each chunk: `sent` bytes of the image have gone out. Costs a comparison, except every
    // kStep bytes, when the hashing thread is told; waits only when the hash falls far behind.
    void Progress(std::uint64_t sent);

    struct Digest {
      std::optional<std::string> sha256;  // lower-case hex
      std::string unknown_because;        // when there is none
    };
    // Once the whole image was sent: its SHA-256, unless the file changed while it was sent or
    // could not be read again.
    Digest Finish();

   private:
    std::shared_ptr<Version> version_;
    std::uint64_t told_ = 0;  // the progress the hashing thread last heard of
  };

  // A transfer of the version of the file that its sender opened.
  Transfer Begin(const FileIdentity& opened);

  // How many versions of the file this run has hashed or is hashing.
  std::size_t versions() const;

  // How often a sender tells the hashing thread of its progress, and how far the hash may fall
  // behind before the sender waits for it.
  static constexpr std::uint64_t kStep = 256 * 1024;
  static constexpr std::uint64_t kLongestLag = 64 * 1024 * 1024;

 private:
  const std::string path_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Version>> versions_;  // the newest last
};

}  // namespace tolvane
