#include "cli/scheduler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "cli/instrument_identity.h"
#include "cli/instrument_view.h"
#include "engine/messages.h"
#include "engine/upgrade_command.h"
#include "engine/upgrade_worker.h"

namespace tolvane {
namespace {

using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

}  // namespace

UpgradeScheduler::UpgradeScheduler(const CliOptions& options, std::vector<Instrument> instruments,
                                   ReportFile* report, ImageHashes& hashes,
                                   std::optional<HashedImage> approved)
    : options_(options),
      instruments_(std::move(instruments)),
      report_(report),
      approved_(std::move(approved)),
      hashes_(hashes) {}

int UpgradeScheduler::Run(Console& console) {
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

void UpgradeScheduler::Interrupt() {
  std::lock_guard lock(mutex_);
  interrupted_ = true;
  changed_.notify_all();
}

std::string UpgradeScheduler::Prefix(const Instrument& instrument) const {
  return instruments_.size() > 1 ? instrument.shown + ": " : std::string();
}

void UpgradeScheduler::Work() {
  for (std::size_t i; (i = next_.fetch_add(1)) < instruments_.size();) Upgrade(instruments_[i]);
  std::lock_guard lock(mutex_);
  ++workers_done_;
  changed_.notify_all();
}

void UpgradeScheduler::Upgrade(Instrument& instrument) {
  UpgradeRequest request{options_.firmware_path,   instrument.destination,   options_.port,
                         options_.connect_timeout, options_.reply_timeout,   options_.stall_timeout,
                         options_.stall_timeout,   FileSharing::kReadersOnly};
  if (approved_) request.checked_image = approved_->identity;
  std::optional<std::string> not_intended;
  request.accept_peer = [&](const PeerHardwareAddress& found) {
    {
      std::lock_guard lock(mutex_);
      instrument.mac = found.address;
    }
    not_intended = IdentityRefusal(instrument.expected_mac, found);
    if (not_intended) console_->Err(instrument.shown + ": " + *not_intended);
    return !not_intended;
  };
  for (unsigned attempt = 1;; ++attempt) {
    {
      std::lock_guard lock(mutex_);
      if (interrupted_) return;  // no new upgrade or attempt once interrupted
      instrument.attempts = attempt;
      instrument.running = true;
      instrument.mac.reset();  // each attempt's line tells what that attempt found
      instrument.attempt_start = WallClock::now();
      if (attempt == 1) instrument.first_start = Clock::now();
    }
    const auto started = Clock::now();
    InstrumentView view(*console_, Prefix(instrument), options_.firmware_path, *instrument.transfer,
                        options_.quiet);
    ImageHashes::SentImageCheck check(hashes_, approved_.has_value());
    request.observer = &check;
    const UpgradeResult result = RunUpgrade(request, PlatformSocketLayer(), view);
    view.Ended(result);
    std::optional<std::string> message = view.message();
    if (result.outcome == UpgradeOutcome::kNotReady) {
      message = std::string(WithoutLineEnds(kLogNotReady));
    }
    if (result.outcome == UpgradeOutcome::kNotIntended) message = not_intended;
    std::optional<std::string> sha256;
    if (result.outcome == UpgradeOutcome::kCompleted) sha256 = view.ImageSha256(check.hash());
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
      console_->Out(Prefix(instrument) +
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

std::optional<AttemptRecord> UpgradeScheduler::Record(
    const Instrument& instrument, const std::optional<std::string>& message) const {
  if (report_ == nullptr) return std::nullopt;
  const SignatureFacts* const signature =
      approved_ && approved_->signature ? &*approved_->signature : nullptr;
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
      approved_ ? std::optional(approved_->sha256) : std::nullopt,
      instrument.mac ? std::optional(HardwareAddressText(*instrument.mac)) : std::nullopt,
      instrument.name,
      signature ? std::optional(signature->key_id) : std::nullopt,
      signature ? std::optional(signature->trusted_comment) : std::nullopt,
  };
}

void UpgradeScheduler::WriteRecord(const std::optional<AttemptRecord>& record) {
  if (!record) return;
  const auto failure = report_->Write(FormatAttemptRecord(*record));
  if (failure && !report_failed_.exchange(true)) {
    console_->Err("tolvane-cli: cannot write the report " + *options_.report_path + ": " +
                  *failure);
  }
}

void UpgradeScheduler::EndInterrupted() {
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
  if (report_ != nullptr) report_->Seal();  // a worker's line in progress ends whole
  console_->StopDrawing();
  PrintSummary(*console_, instruments_);
  std::fflush(nullptr);
  std::_Exit(kExitInterrupted);
}

}  // namespace tolvane
