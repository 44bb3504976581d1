#include "cli/instrument_view.h"

#include <chrono>

#include "engine/messages.h"
#include "engine/protocol.h"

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

InstrumentView::InstrumentView(Console& console, const std::string& address, bool several,
                               std::string image_path, Console::Transfer& transfer, bool quiet)
    : console_(console),
      failure_prefix_(address + ": "),
      progress_prefix_(several ? failure_prefix_ : std::string()),
      image_path_(std::move(image_path)),
      transfer_(transfer),
      quiet_(quiet) {}

void InstrumentView::AppendLog(std::string_view text) {
  // The refused reply is an outcome, not progress: it goes where the failures go, quiet or not.
  const bool refusal = text == kLogNotReady;
  if (quiet_ && !refusal) return;
  const std::string line = std::string(WithoutLineEnds(text));
  refusal ? console_.Err(failure_prefix_ + line) : console_.Out(progress_prefix_ + line);
}

void InstrumentView::ShowMessage(std::string_view text) {
  message_ = text;
  // Which file error it was is known once the upgrade has ended: see Ended.
  if (text != kFileExceptionError) console_.Err(failure_prefix_ + std::string(text));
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
  if (result.outcome == UpgradeOutcome::kNotReady) {
    // The window's line said that; what came instead is said after it, and in the report.
    const bool closed = result.reply.empty();
    const std::string came = closed ? "closed the connection without answering"
                                    : "answered \"" + EscapeBytes(result.reply) + "\"";
    console_.Err(failure_prefix_ + "the instrument " + came +
                 (closed ? "" : " instead of \"" + std::string(kReadyReply) + "\""));
    message_ = std::string(WithoutLineEnds(kLogNotReady)) + ": " + came;
    return;
  }
  if (result.outcome != UpgradeOutcome::kFileError) return;
  // A file that could not be opened for want of descriptors is no fault of the file.
  if (result.out_of_descriptors) {
    message_ = std::string(kNoFileDescriptors);
    console_.Err(failure_prefix_ + *message_);
    return;
  }
  // The window's words, with what the system said (the report gives both), and the file they
  // are about.
  message_ = *message_ + " (" + result.file_error + ")";
  console_.Err(failure_prefix_ + image_path_ + ": " + *message_);
}

std::optional<std::string> InstrumentView::ImageSha256(const ImageHashes::Hash& hash) {
  if (!hash.sha256) {
    console_.Err(failure_prefix_ +
                 "tolvane-cli: the image's SHA-256 is not known: " + hash.unknown_because);
  }
  return hash.sha256;
}

}  // namespace tolvane
