// What tolvane-cli shows of one attempt at one instrument, as the engine's worker reports it: log
// texts as lines without their CR LF pairs, failures on standard error after the instrument's
// address exactly as the window words them (a reply other than READY shown as it came), and
// progress as the figures of a bar.
#pragma once

#include <cstdint>
#include <optional>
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
  // `address` and ": " go before every failure line, and before the progress lines too when
  // there are `several` instruments. `image_path` is named in a file error.
  InstrumentView(Console& console, const std::string& address, bool several, std::string image_path,
                 Console::Transfer& transfer, bool quiet);

  void AppendLog(std::string_view text) override;
  void EnableUpgrade(bool) override {}
  void BlankAddress() override {}
  void EmptyPath() override {}
  void ShowMessage(std::string_view text) override;
  // Runs after every chunk: stores the figures and nothing more.
  void TransferProgress(std::uint64_t sent, std::uint64_t total) override;

  // Once the upgrade has ended.
  void Ended(const UpgradeResult& result);
  // Once the whole image was sent, the hash its check obtained; none when nobody can vouch for
  // it, which is said.
  std::optional<std::string> ImageSha256(const ImageHashes::Hash& hash);

  // The failure message shown, if any, with what the system said or the instrument answered.
  const std::optional<std::string>& message() const { return message_; }
  // The image size, once it was announced.
  std::optional<std::uint64_t> announced() const { return announced_; }

 private:
  Console& console_;
  std::string failure_prefix_, progress_prefix_;
  std::string image_path_;
  Console::Transfer& transfer_;
  bool quiet_;
  std::optional<std::uint64_t> announced_;
  std::optional<std::string> message_;
};

}  // namespace tolvane
