#include "upgrade_batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "console.h"
#include "engine/messages.h"
#include "engine/upgrade_command.h"
#include "engine/upgrade_worker.h"

namespace tolvane {
namespace {

using Clock = std::chrono::steady_clock;

// Shows one instrument's upgrade: log texts as lines without their CR LF pairs, failures on
// standard error exactly as the window words them, progress as the figures of a bar.
class InstrumentView final : public UpgradeView {
 public:
  InstrumentView(Console& console, std::string prefix, Console::Transfer& transfer, bool quiet)
      : console_(console), prefix_(std::move(prefix)), transfer_(transfer), quiet_(quiet) {}

  void AppendLog(std::string_view text) override {
    // Quiet hides progress, never an outcome: the refused reply goes where the failures go.
    const bool refusal = text == kLogNotReady;
    if (quiet_ && !refusal) return;
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = std::min(text.find("\r\n", start), text.size());
      if (end > start) {
        const std::string line = prefix_ + std::string(text.substr(start, end - start));
        quiet_ ? console_.Err(line) : console_.Out(line);
      }
      start = end + 2;
    }
  }
  void EnableUpgrade(bool) override {}
  void BlankAddress() override {}
  void EmptyPath() override {}
  void ShowMessage(std::string_view text) override { console_.Err(prefix_ + std::string(text)); }

  // Runs after every chunk: stores the figures and nothing more.
  void TransferProgress(std::uint64_t sent, std::uint64_t total) override {
    if (!transferring_) [[unlikely]] {
      transferring_ = true;
      transfer_.total.store(total, std::memory_order_relaxed);
      transfer_.started.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      transfer_.running.store(true, std::memory_order_release);
    }
    transfer_.sent.store(sent, std::memory_order_relaxed);
  }

  void TransferEnded() { transfer_.running.store(false, std::memory_order_release); }

 private:
  Console& console_;
  std::string prefix_;
  Console::Transfer& transfer_;
  bool quiet_;
  bool transferring_ = false;
};

struct Outcome {
  UpgradeResult result;
  double seconds = 0;
};

int ExitStatus(UpgradeOutcome outcome) {
  switch (outcome) {
    case UpgradeOutcome::kCompleted:
      return kExitCompleted;
    case UpgradeOutcome::kNetworkFailure:
    case UpgradeOutcome::kNotReady:
      return kExitNetwork;
    case UpgradeOutcome::kFileError:
      return kExitFile;
  }
  return kExitNetwork;
}

const char* OutcomeText(UpgradeOutcome outcome) {
  switch (outcome) {
    case UpgradeOutcome::kCompleted:
      return "sent";
    case UpgradeOutcome::kNetworkFailure:
      return "network failure";
    case UpgradeOutcome::kNotReady:
      return "not READY";
    case UpgradeOutcome::kFileError:
      return "file error";
  }
  return "";
}

std::string BytesSentText(const UpgradeResult& result) {
  if (result.image_size == 0 && result.outcome != UpgradeOutcome::kCompleted) return "none";
  return std::to_string(result.bytes_sent) + " of " + std::to_string(result.image_size);
}

// The last words on one instrument. The protocol has no acknowledgement, so they say what was
// sent, never that the instrument took it.
std::string FinalWords(const Outcome& outcome) {
  const UpgradeResult& result = outcome.result;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f s", outcome.seconds);
  if (result.outcome == UpgradeOutcome::kCompleted) {
    return "Sent " + BytesSentText(result) + " bytes in " + seconds +
           "; the instrument does not acknowledge an image.";
  }
  if (result.image_size == 0) return "No image bytes sent.";
  return "Sent " + BytesSentText(result) + " bytes before the upgrade ended.";
}

std::string Pad(std::string text, std::size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

void PrintSummary(Console& console, const std::vector<std::string>& addresses,
                  const std::vector<Outcome>& outcomes) {
  std::size_t address_width = std::string_view("instrument").size();
  for (const auto& address : addresses) address_width = std::max(address_width, address.size());
  address_width += 2;
  std::size_t sent_width = std::string_view("bytes sent").size();
  for (const auto& outcome : outcomes) {
    sent_width = std::max(sent_width, BytesSentText(outcome.result).size());
  }
  sent_width += 2;
  console.Out("");
  console.Out(Pad("instrument", address_width) + Pad("outcome", 17) +
              Pad("bytes sent", sent_width) + "time");
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f s", outcomes[i].seconds);
    console.Out(Pad(addresses[i], address_width) +
                Pad(OutcomeText(outcomes[i].result.outcome), 17) +
                Pad(BytesSentText(outcomes[i].result), sent_width) + seconds);
  }
}

std::string Shown(const std::string& address) {
  return address.empty() ? "\"\"" : address;
}

}  // namespace

int RunUpgradeBatch(const CliOptions& options, bool output_is_terminal) {
  const std::size_t count = options.addresses.size();
  const bool several = count > 1;
  const auto prefix = [&](std::size_t index) {
    return several ? Shown(options.addresses[index]) + ": " : std::string();
  };

  // Every input is checked before anything is sent, so a typing error in one address does not
  // leave a batch half done.
  std::vector<std::uint32_t> destinations(count);
  bool refused = false;
  for (std::size_t i = 0; i < count; ++i) {
    const AddressEntry address = ParseDottedAddress(options.addresses[i]);
    if (const auto problem = CheckUpgradeInputs(options.firmware_path, address)) {
      std::fprintf(stderr, "%s%.*s\n", prefix(i).c_str(), static_cast<int>(problem->size()),
                   problem->data());
      refused = true;
    }
    destinations[i] = address.value;
  }
  if (refused) return kExitInputs;
  if (options.dry_run) {
    std::printf("Inputs accepted for %zu instrument%s; dry run, nothing sent.\n", count,
                several ? "s" : "");
    return kExitCompleted;
  }

  // As the window does at start-up; on Windows nothing can be sent without it.
  if (!PlatformSocketLayer().Start()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kSocketsInitFailed.size()),
                 kSocketsInitFailed.data());
    return kExitNetwork;
  }

  Console console(output_is_terminal && !options.quiet);
  std::vector<Console::Transfer*> transfers;
  for (std::size_t i = 0; i < count; ++i) {
    transfers.push_back(&console.AddTransfer(several ? options.addresses[i] : std::string()));
  }

  std::vector<Outcome> outcomes(count);
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) {
      InstrumentView view(console, prefix(i), *transfers[i], options.quiet);
      const UpgradeRequest request{options.firmware_path, destinations[i],
                                   options.port,          options.connect_timeout,
                                   options.reply_timeout, FileSharing::kReadersOnly};
      const auto started = Clock::now();
      outcomes[i].result = RunUpgrade(request, PlatformSocketLayer(), view);
      outcomes[i].seconds = std::chrono::duration<double>(Clock::now() - started).count();
      view.TransferEnded();
      if (!options.quiet) console.Out(prefix(i) + FinalWords(outcomes[i]));
    }
  };
  std::vector<std::thread> workers;
  const std::size_t worker_count = std::min<std::size_t>(options.jobs, count);
  for (std::size_t i = 1; i < worker_count; ++i) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones running take the rest of the addresses
    }
  }
  work();
  for (auto& worker : workers) worker.join();
  console.StopDrawing();

  if (several) PrintSummary(console, options.addresses, outcomes);
  int status = kExitCompleted;
  for (const auto& outcome : outcomes) {
    status = std::max(status, ExitStatus(outcome.result.outcome));
  }
  return status;
}

}  // namespace tolvane
