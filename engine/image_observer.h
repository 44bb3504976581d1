// What a front end may learn of the image's bytes while the worker sends them, beside the view:
// the command-line tool hashes them. Called on the worker's thread, in this order, each call done
// when it returns.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/firmware_file.h"

namespace tolvane {

class ImageObserver {
 public:
  virtual ~ImageObserver() = default;

  // Once the image is open, before its size is announced: which version of the file goes out.
  virtual void ImageOpened(const FileIdentity& image) = 0;
  // A block at `offset` was read whole from the unchanged version of the file and is about to be
  // sent; the block is the worker's again once this returns.
  virtual void BlockRead(std::uint64_t offset, std::span<const char> block) = 0;
  // After the last chunk, before the orderly end: none when the bytes sent are acceptable, or why
  // they are not, which makes the upgrade a file error that ends with a reset.
  virtual std::optional<std::string> CheckSent() = 0;
};

}  // namespace tolvane
