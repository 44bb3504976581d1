// The SHA-256 of the image, taken once per version of the file for the whole run, from the very
// blocks that the transfers read to send: the file is read once. One transfer at a time feeds the
// hash: it reads its blocks into a small ring that the version owns, and a thread of the version's
// own hashes each block while it is sent and then frees its place in the ring; the transfer waits
// only when the hash falls a whole ring behind. The other transfers read into their own buffers.
//
// The worker fails a transfer during which the file changed, so every block fed is of the version
// that its transfer opened. Should the feeding transfer end early and no other pass the point
// where it stopped, a transfer that sent everything reads the file once more for its hash; when
// that cannot be had either, the hash is not known, and the reason is given.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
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
    // Gives up feeding the hash, if this transfer did.
    ~Transfer();

    // The worker's block hooks (UpgradeView): a place in the ring when this transfer feeds the
    // hash, which may wait for the hash to free it; otherwise empty.
    std::span<char> BlockBuffer(std::uint64_t offset, std::size_t size);
    void BlockRead(std::uint64_t offset, std::span<const char> block);

    struct Digest {
      std::optional<std::string> sha256;  // lower-case hex
      std::string unknown_because;        // when there is none
    };
    // Once the whole image was sent: its SHA-256, or why it is not known. Waits while another
    // transfer is still feeding the hash.
    Digest Finish();

   private:
    std::shared_ptr<Version> version_;
    std::uint64_t id_ = 0;
  };

  // A transfer of the version of the file that its sender opened.
  Transfer Begin(const FileIdentity& opened);

  // How many versions of the file this run has hashed or is hashing.
  std::size_t versions() const;

  // The blocks in a version's ring: the sender reads one while the hash takes the others.
  static constexpr std::size_t kRingBlocks = 4;

 private:
  const std::string path_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Version>> versions_;  // the newest last
};

}  // namespace tolvane
