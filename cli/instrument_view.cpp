#include "cli/instrument_view.h"

#include <chrono>

#include "engine/messages.h"

namespace tolvane {
namespace {

constexpr std::string_view kNoFileDescriptors =
    "No more file descriptors available to open the firmware file!";

}  // namespace

std::string_view WithoutLineEnds(std::string_view text) {
  while (text.starts_with("\r\n")) text.remove_prefix(2);
  while (text.ends_with("\r\n")) text.remove_suffix(2);
  return text;
}

InstrumentView::InstrumentView(Console& console, std::string prefix, std::string image_path,
                               Console::Transfer& transfer, ImageHashes& hashes, bool quiet)
    : console_(console),
      prefix_(std::move(prefix)),
      image_path_(std::move(image_path)),
      transfer_(transfer),
      hashes_(hashes),
      quiet_(quiet) {}

void InstrumentView::AppendLog(std::string_view text) {
  // The refused reply is an outcome, not progress: it goes where the failures go, quiet or not.
  const bool refusal = text == kLogNotReady;
  if (quiet_ && !refusal) return;
  const std::string line = prefix_ + std::string(WithoutLineEnds(text));
  refusal ? console_.Err(line) : console_.Out(line);
}

void InstrumentView::ShowMessage(std::string_view text) {
  message_ = text;
  // Which file error it was is known once the upgrade has ended: see Ended.
  if (text != kFileExceptionError) console_.Err(prefix_ + std::string(text));
}

void InstrumentView::ImageOpened(const FileIdentity& image) {
  hash_ = hashes_.Begin(image);
}

void InstrumentView::TransferProgress(std::uint64_t sent, std::uint64_t total) {
  if (!announced_) [[unlikely]] {
    announced_ = total;
    transfer_.total.store(total, std::memory_order_relaxed);
    transfer_.started.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                            std::memory_order_relaxed);
    transfer_.running.store(true, std::memory_order_release);
  }
  transfer_.sent.store(sent, std::memory_order_relaxed);
}

std::span<char> InstrumentView::ImageBlockBuffer(std::uint64_t offset, std::size_t size) {
  return hash_.BlockBuffer(offset, size);
}

void InstrumentView::ImageBlockRead(std::uint64_t offset, std::span<const char> block) {
  hash_.BlockRead(offset, block);
}

void InstrumentView::Ended(const UpgradeResult& result) {
  transfer_.running.store(false, std::memory_order_release);
  // A transfer cut short feeds the hash no more: another may go on from where it stopped.
  if (result.outcome != UpgradeOutcome::kCompleted) hash_ = {};
  if (result.outcome != UpgradeOutcome::kFileError) return;
  // A file that could not be opened for want of descriptors is no fault of the file.
  if (result.out_of_descriptors) {
    message_ = std::string(kNoFileDescriptors);
    console_.Err(prefix_ + *message_);
    return;
  }
  // The window's words, with the file they are about and what the system said.
  console_.Err(prefix_ + image_path_ + ": " + *message_ + " (" + result.file_error + ")");
}

std::optional<std::string> InstrumentView::ImageSha256() {
  auto digest = hash_.Finish();
  if (!digest.sha256) {
    console_.Err(prefix_ +
                 "tolvane-cli: the image's SHA-256 is not known: " + digest.unknown_because);
  }
  return std::move(digest.sha256);
}

}  // namespace tolvane
