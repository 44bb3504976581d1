// What tolvane-cli shows of one attempt at one instrument, as the engine's worker reports it: log
// texts as lines without their CR LF pairs, failures on standard error exactly as the window
// words them, progress as the figures of a bar, and the blocks of the image to its hash.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/console.h"
#include "cli/image_hashes.h"
#include "engine/upgrade_view.h"
#include "engine/upgrade_worker.h"

namespace tolvane {

// A log text without the CR LF pairs around it.
std::string_view WithoutLineEnds(std::string_view text);

class InstrumentView final : public UpgradeView {
 public:
  // `prefix` goes before every line: the address and ": " when there are several instruments.
  // `image_path` is named in a file error.
  InstrumentView(Console& console, std::string prefix, std::string image_path,
                 Console::Transfer& transfer, ImageHashes& hashes, bool quiet);

  void AppendLog(std::string_view text) override;
  void EnableUpgrade(bool) override {}
  void BlankAddress() override {}
  void EmptyPath() override {}
  void ShowMessage(std::string_view text) override;
  void ImageOpened(const FileIdentity& image) override;
  // The image's blocks, lent to the image's hash and handed to it.
  std::span<char> ImageBlockBuffer(std::uint64_t offset, std::size_t size) override;
  void ImageBlockRead(std::uint64_t offset, std::span<const char> block) override;
  // Runs after every chunk: stores the figures and nothing more.
  void TransferProgress(std::uint64_t sent, std::uint64_t total) override;

  // Once the upgrade has ended.
  void Ended(const UpgradeResult& result);
  // Once the whole image was sent; none when nobody can vouch for it, which is said.
  std::optional<std::string> ImageSha256();

  // The failure message shown, if any.
  const std::optional<std::string>& message() const { return message_; }
  // The image size, once it was announced.
  std::optional<std::uint64_t> announced() const { return announced_; }

 private:
  Console& console_;
  std::string prefix_;
  std::string image_path_;
  Console::Transfer& transfer_;
  ImageHashes& hashes_;
  ImageHashes::Transfer hash_;
  bool quiet_;
  std::optional<std::uint64_t> announced_;
  std::optional<std::string> message_;
};

}  // namespace tolvane
