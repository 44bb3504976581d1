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
                               Console::Transfer& transfer, bool quiet)
    : console_(console),
      prefix_(std::move(prefix)),
      image_path_(std::move(image_path)),
      transfer_(transfer),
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

void InstrumentView::Ended(const UpgradeResult& result) {
  transfer_.running.store(false, std::memory_order_release);
  if (result.outcome != UpgradeOutcome::kFileError) return;
  // A file that could not be opened for want of descriptors is no fault of the file.
  if (result.out_of_descriptors) {
    message_ = std::string(kNoFileDescriptors);
    console_.Err(prefix_ + *message_);
    return;
  }
  // The window's words, with what the system said (the report gives both), and the file they
  // are about.
  message_ = *message_ + " (" + result.file_error + ")";
  console_.Err(prefix_ + image_path_ + ": " + *message_);
}

std::optional<std::string> InstrumentView::ImageSha256(const ImageHashes::Hash& hash) {
  if (!hash.sha256) {
    console_.Err(prefix_ +
                 "tolvane-cli: the image's SHA-256 is not known: " + hash.unknown_because);
  }
  return hash.sha256;
}

}  // namespace tolvane
