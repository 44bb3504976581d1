// What an upgrade needs of the front end that shows it. The window carries each call out on its
// own thread and returns when it is done; the command-line tool writes to the terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "firmware_file.h"

namespace tolvane {

// The image comes off the disk in blocks of at most this size, at offsets that are multiples of the
// block size, and each block goes to the connection as its chunks; the last may be shorter. A view
// that lends the worker buffers gets blocks of exactly this size.
inline constexpr std::size_t kImageBlockSize = 256 * 1024;

class UpgradeView {
 public:
  virtual ~UpgradeView() = default;

  // Inserts a log text at the log's current selection.
  virtual void AppendLog(std::string_view text) = 0;
  virtual void EnableUpgrade(bool enabled) = 0;
  virtual void BlankAddress() = 0;
  virtual void EmptyPath() = 0;
  // Shows a failure and returns once the operator has dismissed it.
  virtual void ShowMessage(std::string_view text) = 0;
  // Once the image is open, before its size is announced: which version of the file goes out.
  virtual void ImageOpened(const FileIdentity& /*image*/) {}
  // Where the block of `size` bytes at `offset` is read into: a buffer of the view's that nobody
  // writes to until the view lends it again, or an empty span for the worker's own buffer (whose
  // blocks are smaller).
  virtual std::span<char> ImageBlockBuffer(std::uint64_t /*offset*/, std::size_t /*size*/) {
    return {};
  }
  // A block was read whole from the unchanged version of the file, and is about to be sent.
  virtual void ImageBlockRead(std::uint64_t /*offset*/, std::span<const char> /*block*/) {}
  // Once the size is announced, and after each chunk of the image; `sent` of `total` image bytes.
  virtual void TransferProgress(std::uint64_t /*sent*/, std::uint64_t /*total*/) {}
};

}  // namespace tolvane
