#include "upgrade_batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "address_list.h"
#include "console.h"
#include "engine/firmware_file.h"
#include "engine/messages.h"
#include "engine/upgrade_command.h"
#include "engine/upgrade_worker.h"
#include "image_hashes.h"
#include "interrupts.h"
#include "terminal.h"
#include "upgrade_report.h"

namespace tolvane {
namespace {

using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

constexpr std::string_view kNoFileDescriptors =
    "No more file descriptors available to open the firmware file!";

// A log text without the CR LF pairs around it.
std::string_view WithoutLineEnds(std::string_view text) {
  while (text.starts_with("\r\n")) text.remove_prefix(2);
  while (text.ends_with("\r\n")) text.remove_suffix(2);
  return text;
}

// Shows one attempt at one instrument: log texts as lines without their CR LF pairs, failures on
// standard error exactly as the window words them, progress as the figures of a bar and as the
// count the image's hash follows.
class InstrumentView final : public UpgradeView {
 public:
  InstrumentView(Console& console, std::string prefix, Console::Transfer& transfer,
                 ImageHashes& hashes, bool quiet)
      : console_(console),
        prefix_(std::move(prefix)),
        transfer_(transfer),
        hashes_(hashes),
        quiet_(quiet) {}

  void AppendLog(std::string_view text) override {
    // The refused reply is an outcome, not progress: it goes where the failures go, quiet or not.
    const bool refusal = text == kLogNotReady;
    if (quiet_ && !refusal) return;
    const std::string line = prefix_ + std::string(WithoutLineEnds(text));
    refusal ? console_.Err(line) : console_.Out(line);
  }
  void EnableUpgrade(bool) override {}
  void BlankAddress() override {}
  void EmptyPath() override {}
  void ShowMessage(std::string_view text) override {
    message_ = text;
    // Which file error it was is known once the upgrade has ended: see Ended.
    if (text != kFileExceptionError) console_.Err(prefix_ + std::string(text));
  }
  void ImageOpened(const FileIdentity& image) override { hash_ = hashes_.Begin(image); }

  // Runs after every chunk: stores the figures and nothing more.
  void TransferProgress(std::uint64_t sent, std::uint64_t total) override {
    if (!announced_) [[unlikely]] {
      announced_ = total;
      transfer_.total.store(total, std::memory_order_relaxed);
      transfer_.started.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      transfer_.running.store(true, std::memory_order_release);
    }
    transfer_.sent.store(sent, std::memory_order_relaxed);
    hash_.Progress(sent);
  }

  // Once the upgrade has ended. A file that could not be opened for want of descriptors is no
  // fault of the file, and is told as such.
  void Ended(const UpgradeResult& result) {
    transfer_.running.store(false, std::memory_order_release);
    if (result.outcome != UpgradeOutcome::kFileError) return;
    if (result.out_of_descriptors) message_ = std::string(kNoFileDescriptors);
    console_.Err(prefix_ + *message_);
  }
  const std::optional<std::string>& message() const { return message_; }
  std::optional<std::uint64_t> announced() const { return announced_; }
  // Once the whole image was sent; none when nobody can vouch for it, which is said.
  std::optional<std::string> ImageSha256() {
    auto digest = hash_.Finish();
    if (!digest.sha256) {
      console_.Err(prefix_ +
                   "tolvane-cli: the image's SHA-256 is not known: " + digest.unknown_because);
    }
    return std::move(digest.sha256);
  }

 private:
  Console& console_;
  std::string prefix_;
  Console::Transfer& transfer_;
  ImageHashes& hashes_;
  ImageHashes::Transfer hash_;
  bool quiet_;
  std::optional<std::uint64_t> announced_;  // the image size, once it went out
  std::optional<std::string> message_;
};

// One instrument of the run, as its last attempt left it.
struct Instrument {
  std::string shown;  // the address as given
  std::uint32_t destination = 0;
  Console::Transfer* transfer = nullptr;
  unsigned attempts = 0;
  bool running = false;
  bool interrupted = false;
  UpgradeResult result;
  std::optional<std::uint64_t> announced;  // the image size, once it went out
  std::optional<std::string> sha256;       // of the image, when all of it was sent
  WallClock::time_point attempt_start;
  Clock::time_point first_start, last_end;

  double Seconds() const { return std::chrono::duration<double>(last_end - first_start).count(); }
};

int ExitStatus(const Instrument& instrument) {
  if (instrument.interrupted) return kExitInterrupted;
  if (instrument.attempts == 0) return kExitCompleted;
  switch (instrument.result.outcome) {
    case UpgradeOutcome::kCompleted:
      return kExitCompleted;
    case UpgradeOutcome::kNetworkFailure:
    case UpgradeOutcome::kNotReady:
      return kExitNetwork;
    case UpgradeOutcome::kFileError:
      return instrument.result.out_of_descriptors ? kExitNetwork : kExitFile;
  }
  return kExitNetwork;
}

const char* OutcomeText(const Instrument& instrument) {
  if (instrument.interrupted) return "interrupted";
  if (instrument.attempts == 0) return "not started";
  switch (instrument.result.outcome) {
    case UpgradeOutcome::kCompleted:
      return "sent";
    case UpgradeOutcome::kNetworkFailure:
      return "network failure";
    case UpgradeOutcome::kNotReady:
      return "not READY";
    case UpgradeOutcome::kFileError:
      return instrument.result.out_of_descriptors ? "no descriptors" : "file error";
  }
  return "";
}

// A new connection may get past a flaky link, a busy instrument or a passing lack of
// descriptors; a fault of the file or of the inputs stays.
bool Retryable(const UpgradeResult& result) {
  switch (result.outcome) {
    case UpgradeOutcome::kNetworkFailure:
    case UpgradeOutcome::kNotReady:
      return true;
    case UpgradeOutcome::kFileError:
      return result.out_of_descriptors;
    case UpgradeOutcome::kCompleted:
      return false;
  }
  return false;
}

std::string BytesSentText(const Instrument& instrument) {
  if (!instrument.announced) return "none";
  return std::to_string(instrument.result.bytes_sent) + " of " +
         std::to_string(*instrument.announced);
}

std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", seconds);
  return text;
}

// The last words on one attempt. The protocol has no acknowledgement, so they say what was sent,
// never that the instrument took it.
std::string FinalWords(const Instrument& instrument, double seconds) {
  if (instrument.result.outcome == UpgradeOutcome::kCompleted) {
    return "Sent " + BytesSentText(instrument) + " bytes in " + SecondsText(seconds) +
           ", image SHA-256 " + instrument.sha256.value_or("-") +
           "; the instrument does not acknowledge an image.";
  }
  if (!instrument.announced) return "No image bytes sent.";
  return "Sent " + BytesSentText(instrument) + " bytes before the upgrade ended.";
}

std::string Pad(std::string text, std::size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

void PrintSummary(Console& console, const std::vector<Instrument>& instruments) {
  std::size_t address_width = std::string_view("instrument").size();
  std::size_t sent_width = std::string_view("bytes sent").size();
  for (const auto& instrument : instruments) {
    address_width = std::max(address_width, instrument.shown.size());
    sent_width = std::max(sent_width, BytesSentText(instrument).size());
  }
  address_width += 2;
  sent_width += 2;
  console.Out("");
  console.Out(Pad("instrument", address_width) + Pad("outcome", 17) +
              Pad("bytes sent", sent_width) + Pad("time", 11) + Pad("attempts", 10) + "sha256");
  for (const auto& instrument : instruments) {
    console.Out(Pad(instrument.shown, address_width) + Pad(OutcomeText(instrument), 17) +
                Pad(BytesSentText(instrument), sent_width) +
                Pad(SecondsText(instrument.Seconds()), 11) +
                Pad(std::to_string(instrument.attempts), 10) + instrument.sha256.value_or("-"));
  }
}

// An address as messages show it: "" for an empty one, and control bytes (a NUL in an address
// list, say) as \xHH, so that the line reads as it stands.
std::string Shown(const std::string& address) {
  if (address.empty()) return "\"\"";
  std::string shown;
  for (const char c : address) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      shown += c;
      continue;
    }
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    shown += escaped;
  }
  return shown;
}

void PrintError(const std::string& line) {
  const std::string whole = line + '\n';
  std::fwrite(whole.data(), 1, whole.size(), stderr);
}

class Batch {
 public:
  Batch(const CliOptions& options, std::vector<Instrument> instruments, ReportFile* report)
      : options_(options),
        instruments_(std::move(instruments)),
        report_(report),
        hashes_(options.firmware_path) {}

  int Run(Console& console) {
    console_ = &console;
    const bool several = instruments_.size() > 1;
    for (auto& instrument : instruments_) {
      instrument.transfer = &console.AddTransfer(several ? instrument.shown : std::string());
    }
    const std::size_t worker_count = std::min<std::size_t>(options_.jobs, instruments_.size());
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < worker_count; ++i) {
      try {
        workers.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        break;  // no more threads to be had: the ones running take the rest of the addresses
      }
    }
    if (workers.empty()) Work();  // not even one: this thread does it all
    {
      const std::size_t working = std::max<std::size_t>(workers.size(), 1);
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return interrupted_ || workers_done_ == working; });
      if (interrupted_) EndInterrupted();
    }
    for (auto& worker : workers) worker.join();
    console_->StopDrawing();
    if (instruments_.size() > 1) PrintSummary(*console_, instruments_);
    int status = report_failed_ ? kExitReport : kExitCompleted;
    for (const auto& instrument : instruments_) status = std::max(status, ExitStatus(instrument));
    return status;
  }

  // From the interrupt watcher's thread.
  void Interrupt() {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
    changed_.notify_all();
  }

 private:
  std::string Prefix(const Instrument& instrument) const {
    return instruments_.size() > 1 ? instrument.shown + ": " : std::string();
  }

  void Work() {
    for (std::size_t i; (i = next_.fetch_add(1)) < instruments_.size();) Upgrade(instruments_[i]);
    std::lock_guard lock(mutex_);
    ++workers_done_;
    changed_.notify_all();
  }

  void Upgrade(Instrument& instrument) {
    const UpgradeRequest request{
        options_.firmware_path,   instrument.destination, options_.port,
        options_.connect_timeout, options_.reply_timeout, options_.stall_timeout,
        FileSharing::kReadersOnly};
    for (unsigned attempt = 1;; ++attempt) {
      {
        std::lock_guard lock(mutex_);
        if (interrupted_) return;  // no new upgrade or attempt once interrupted
        instrument.attempts = attempt;
        instrument.running = true;
        instrument.attempt_start = WallClock::now();
        if (attempt == 1) instrument.first_start = Clock::now();
      }
      const auto started = Clock::now();
      InstrumentView view(*console_, Prefix(instrument), *instrument.transfer, hashes_,
                          options_.quiet);
      const UpgradeResult result = RunUpgrade(request, PlatformSocketLayer(), view);
      view.Ended(result);
      std::optional<std::string> message = view.message();
      if (result.outcome == UpgradeOutcome::kNotReady) {
        message = std::string(WithoutLineEnds(kLogNotReady));
      }
      std::optional<std::string> sha256;
      if (result.outcome == UpgradeOutcome::kCompleted) sha256 = view.ImageSha256();
      const auto ended = Clock::now();
      std::optional<AttemptRecord> record;
      {
        std::lock_guard lock(mutex_);
        instrument.running = false;
        instrument.result = result;
        instrument.announced = view.announced();
        instrument.last_end = ended;
        instrument.sha256 = std::move(sha256);
        record = Record(instrument, message);
      }
      // Not under the lock: a report whose reader has stalled must not hold up Ctrl-C.
      WriteRecord(record);
      if (!options_.quiet) {
        console_->Out(
            Prefix(instrument) +
            FinalWords(instrument, std::chrono::duration<double>(ended - started).count()));
      }
      if (!Retryable(result) || attempt > options_.retries) return;

      if (!options_.quiet) {
        char delay[32];
        std::snprintf(delay, sizeof delay, "%g s",
                      std::chrono::duration<double>(options_.retry_delay).count());
        console_->Out(Prefix(instrument) + "Trying again in " + delay + ": attempt " +
                      std::to_string(attempt + 1) + " of " + std::to_string(options_.retries + 1) +
                      ".");
      }
      std::unique_lock lock(mutex_);
      if (changed_.wait_for(lock, options_.retry_delay, [&] { return interrupted_; })) return;
    }
  }

  // The report line of the attempt that just ended, with the lock held; none without a report.
  std::optional<AttemptRecord> Record(const Instrument& instrument,
                                      const std::optional<std::string>& message) const {
    if (report_ == nullptr) return std::nullopt;
    return AttemptRecord{
        instrument.attempt_start,
        WallClock::now(),
        FormatDottedAddress(instrument.destination),
        options_.port,
        options_.firmware_path,
        instrument.announced,
        instrument.result.bytes_sent,
        OutcomeText(instrument),
        message,
        ExitStatus(instrument),
        instrument.attempts,
        instrument.sha256,
    };
  }

  // A line that cannot be written fails the run, said once; the upgrades go on.
  void WriteRecord(const std::optional<AttemptRecord>& record) {
    if (!record || report_->Write(FormatAttemptRecord(*record))) return;
    if (!report_failed_.exchange(true)) {
      console_->Err("tolvane-cli: cannot write the report " + *options_.report_path + ": " +
                    report_->error());
    }
  }

  // Ctrl-C: the running upgrades end with the process, their instruments see a short image. Their
  // report lines are written first and nothing else is, since the lock is never given back.
  [[noreturn]] void EndInterrupted() {
    for (auto& instrument : instruments_) {
      if (!instrument.running) continue;
      instrument.running = false;
      instrument.interrupted = true;
      instrument.last_end = Clock::now();
      const Console::Transfer& transfer = *instrument.transfer;
      const bool transferring = transfer.running.load(std::memory_order_acquire);
      instrument.announced = transferring ? std::optional(transfer.total.load()) : std::nullopt;
      instrument.result.bytes_sent = transferring ? transfer.sent.load() : 0;
      // The lock stays held to the end, so that no worker changes what the summary shows; the
      // interrupt that might be needed to end a stalled write takes no lock.
      WriteRecord(Record(instrument, std::nullopt));
    }
    console_->StopDrawing();
    PrintSummary(*console_, instruments_);
    std::fflush(nullptr);
    std::_Exit(kExitInterrupted);
  }

  const CliOptions& options_;
  std::vector<Instrument> instruments_;
  ReportFile* report_;
  ImageHashes hashes_;  // one per version of the image, shared by every transfer of it
  Console* console_ = nullptr;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool interrupted_ = false;
  std::size_t workers_done_ = 0;
  std::atomic<bool> report_failed_{false};
};

// Every address of the run, with a message on standard error for each that cannot be read.
std::optional<std::vector<ListedAddress>> ListAddresses(const CliOptions& options) {
  std::vector<ListedAddress> listed;
  for (const auto& address : options.addresses) listed.push_back({address, {}});
  for (const auto& file : options.address_files) {
    if (const auto error = ReadAddressFile(file, listed)) {
      std::fprintf(stderr, "tolvane-cli: %s\n", error->c_str());
      return std::nullopt;
    }
  }
  if (listed.empty()) {
    std::fprintf(stderr, "tolvane-cli: no ADDRESS given\n%s", kCliUsage.c_str());
    return std::nullopt;
  }
  return listed;
}

// True when `a` and `b` name one existing file.
bool SameFile(const std::string& a, const std::string& b) {
  std::error_code error;
  return std::filesystem::equivalent(a, b, error) && !error;
}

}  // namespace

int RunUpgradeBatch(const CliOptions& options) {
  const auto listed = ListAddresses(options);
  if (!listed) return kExitUsage;
  const bool several = listed->size() > 1;

  // Every input is checked before anything is sent, so a typing error in one address does not
  // leave a batch half done.
  std::vector<Instrument> instruments;
  std::unordered_set<std::uint32_t> listed_once;
  bool refused = false;
  for (const ListedAddress& address : *listed) {
    const AddressEntry entry = ParseDottedAddress(address.text);
    if (const auto problem = CheckUpgradeInputs(options.firmware_path, entry)) {
      std::string where = address.origin.empty() ? "" : address.origin + ": ";
      if (several || !where.empty()) where += Shown(address.text) + ": ";
      PrintError(where + std::string(*problem));
      refused = true;
      continue;
    }
    // One instrument, one upgrade, however often its address is listed.
    if (listed_once.insert(entry.value).second) {
      instruments.push_back({.shown = Shown(address.text), .destination = entry.value});
    }
  }
  if (refused) return kExitInputs;

  // The six checks let a folder, a FIFO or a device through, and a file another holds: found now,
  // before any instrument is put into upgrade mode for an image that cannot come.
  try {
    FirmwareFile(options.firmware_path, FileSharing::kReadersOnly).Close();
  } catch (const FileError& error) {
    PrintError("tolvane-cli: cannot use the firmware file: " + std::string(error.what()));
    return error.cause() == FileError::Cause::kNoDescriptors ? kExitNetwork : kExitFile;
  }

  if (options.report_path) {
    const std::string& path = *options.report_path;
    bool clash = SameFile(path, options.firmware_path);
    for (const auto& file : options.address_files) {
      clash = clash || (file == "-" ? IsStandardInput(path) : SameFile(path, file));
    }
    if (clash) {
      PrintError("tolvane-cli: the report " + path + " would write into an input");
      return kExitUsage;
    }
    if (const auto reason = ReportUnusable(path)) {
      PrintError("tolvane-cli: cannot open the report " + path + ": " + *reason);
      return kExitUsage;
    }
  }

  // With the report on standard output, everything else goes to standard error.
  const bool report_to_stdout = options.report_path == "-";
  std::FILE* const progress = report_to_stdout ? stderr : stdout;
  if (options.dry_run) {
    std::fprintf(progress, "Inputs accepted for %zu instrument%s; dry run, nothing sent.\n",
                 instruments.size(), instruments.size() > 1 ? "s" : "");
    return kExitCompleted;
  }

  std::optional<ReportFile> report;
  if (options.report_path) {
    report.emplace(*options.report_path);
    if (!report->is_open()) {
      PrintError("tolvane-cli: cannot open the report " + *options.report_path + ": " +
                 report->error());
      return kExitUsage;
    }
  }

  // As the window does at start-up; on Windows nothing can be sent without it.
  if (PlatformSocketLayer().Start()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kSocketsInitFailed.size()),
                 kSocketsInitFailed.data());
    return kExitNetwork;
  }

  Batch batch(options, std::move(instruments), report ? &*report : nullptr);
  // Before the console's and the workers' threads start, which must not take these signals.
  const InterruptWatch interrupts([&batch] { batch.Interrupt(); });
  Console console(progress, IsTerminal(progress) && !options.quiet);
  return batch.Run(console);
}

}  // namespace tolvane
