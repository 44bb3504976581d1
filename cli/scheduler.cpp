/*
 * Runs the upgrades of one batch in waves, each served by up to --jobs worker threads that take
 * instruments from a shared queue, and writes a report line for every attempt, skip and held-back
 * instrument. One mutex guards the queue position, the failure count, the stop reason, the
 * interrupt flag and the instruments' fields. One condition variable wakes every waiter: the end
 * of a wave, a retry delay, and an interrupt waiting for report lines in flight. Interrupt only
 * sets the flag; the run's own thread notices it at a wave's end, or at the very end, then writes
 * the remaining lines, prints the summary and exits with kExitInterrupted without returning.
 */
#include "cli/scheduler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "cli/instrument_identity.h"
#include "cli/instrument_view.h"
#include "cli/rollout.h"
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
    // Instruments already sent by an earlier run get a report line and a console line, but no
    // transfer bar and no place in the queue.
    if (instrument.sent_before) {
      // To the second: the line restates the earlier one's times exactly.
      std::string when = FormatUtcTime(instrument.sent_before->end);
      // Removes ".mmm" from the formatted time: 2026-12-15T08:01:02.345Z becomes
      // 2026-12-15T08:01:02Z.
      when.erase(when.find('.'), 4);
      instrument.message = "already sent " + when;
      WriteRecord(Record(instrument));
      if (!options_.quiet) {
        console_->Out(Prefix(instrument) + "Skipped: " + *instrument.message + ".");
      }
      continue;
    }
    // The bar is labelled only when there are several instruments, and every attempt's view at
    // this instrument stores its figures in it.
    instrument.transfer = &console.AddTransfer(several ? instrument.shown : std::string());
    queue_.push_back(&instrument);
  }
  // Waves are sized over the queued instruments only, so a skipped instrument takes no place in
  // any wave.
  const std::vector<std::size_t> waves = WaveSizes(options_.waves, queue_.size());
  for (std::size_t wave = 0; wave < waves.size(); ++wave) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) break;
      // wave_end_ bounds how far workers may take from the queue: with waves of 1 and 24, the
      // first ends at index 1 and the second at 25.
      wave_end_ = next_ + waves[wave];
    }
    RunWave(waves[wave]);
    // Without a limit of failures, waves stop after one that had a failure.
    std::optional<std::string> stop;
    {
      std::lock_guard lock(mutex_);
      // With --max-failures set, stopping is left to CountFailure instead.
      if (!options_.max_failures && failures_ > 0) {
        stop = Stop("stopped after " + std::to_string(failures_) +
                    (failures_ == 1 ? " failure" : " failures") + " in wave " +
                    std::to_string(wave + 1) + " of " + std::to_string(waves.size()));
      }
    }
    // Stop gives nothing when the run is already stopped or no instrument is left, so failures in
    // the last wave print no stop line.
    if (stop) console_->Err(*stop);
  }
  {
    // One that no wave was left to take: every instrument was skipped.
    std::unique_lock lock(mutex_);
    if (interrupted_) EndInterrupted(lock);
  }
  // The workers have ended: what is left is the stop's.
  for (Instrument* instrument : queue_) {
    // An instrument with attempts was taken by a worker; each of the rest carries the stop's
    // reason as its message.
    if (instrument->attempts > 0) continue;
    instrument->held_back = Instrument::HeldBack::kByFailures;
    instrument->message = stopped_;
    WriteRecord(Record(*instrument));
  }
  console_->StopDrawing();
  if (several) PrintSummary(*console_, instruments_);
  // The run's status is the highest of kExitReport or kExitCompleted and every instrument's
  // ExitStatus.
  int status = report_failed_ ? kExitReport : kExitCompleted;
  for (const auto& instrument : instruments_) status = std::max(status, ExitStatus(instrument));
  return status;
}

void UpgradeScheduler::Interrupt() {
  // Only sets the flag and wakes every wait; the run's own threads notice it and end the process
  // themselves.
  std::lock_guard lock(mutex_);
  interrupted_ = true;
  changed_.notify_all();
}

std::string UpgradeScheduler::Prefix(const Instrument& instrument) const {
  return instruments_.size() > 1 ? instrument.shown + ": " : std::string();
}

void UpgradeScheduler::RunWave(std::size_t size) {
  // No more workers than the wave has instruments: --jobs 8 with a wave of 3 starts 3.
  const std::size_t worker_count = std::min<std::size_t>(options_.jobs, size);
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < worker_count; ++i) {
    try {
      workers.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones running take the rest of the wave
    }
  }
  if (workers.empty()) Work();  // not even one: this thread does it all
  {
    // When this thread did the work itself, its one Work call counts as the single worker awaited.
    const std::size_t working = std::max<std::size_t>(workers.size(), 1);
    std::unique_lock lock(mutex_);
    // Waits until each worker has finished its part of the wave; on an interrupt the process ends
    // from here while workers may still be running.
    changed_.wait(lock, [&] { return interrupted_ || workers_done_ == working; });
    if (interrupted_) EndInterrupted(lock);
    // Reset for the next wave, whose workers count up from zero again.
    workers_done_ = 0;
  }
  for (auto& worker : workers) worker.join();
}

void UpgradeScheduler::Work() {
  for (;;) {
    Instrument* instrument = nullptr;
    {
      std::lock_guard lock(mutex_);
      // A worker stops taking at the wave's end, at a stop or at an interrupt; an instrument
      // already taken runs on, but Upgrade checks for an interrupt before each attempt.
      if (interrupted_ || stopped_ || next_ == wave_end_) break;
      instrument = queue_[next_++];
    }
    Upgrade(*instrument);
  }
  std::lock_guard lock(mutex_);
  // Counted under the lock and announced, for the wait in RunWave.
  ++workers_done_;
  changed_.notify_all();
}

void UpgradeScheduler::Upgrade(Instrument& instrument) {
  UpgradeRequest request{options_.firmware_path,   instrument.destination,   options_.port,
                         options_.connect_timeout, options_.reply_timeout,   options_.stall_timeout,
                         options_.stall_timeout,   FileSharing::kReadersOnly};
  if (approved_) request.checked_image = approved_->identity;
  std::optional<std::string> not_intended;
  // Keeps the hardware address found even when it is refused, so that the report shows it; a
  // refusal is printed and kept in not_intended for the outcome's message.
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
      // Set under the lock because EndInterrupted and Record read these fields, possibly from
      // other threads.
      instrument.attempts = attempt;
      instrument.running = true;
      instrument.message.reset();
      instrument.mac.reset();  // each attempt's line tells what that attempt found
      instrument.attempt_start = WallClock::now();
      if (attempt == 1) instrument.first_start = Clock::now();
    }
    const auto started = Clock::now();
    // A fresh view for each attempt, so that its message and announced size describe this attempt
    // only; the transfer bar is shared by all attempts.
    InstrumentView view(*console_, instrument.shown, instruments_.size() > 1,
                        options_.firmware_path, *instrument.transfer, options_.quiet);
    // A fresh hash check for each attempt, handed to the request as its observer; its hash is
    // asked for only after a completed upgrade.
    ImageHashes::SentImageCheck check(hashes_, approved_ && approved_->approved);
    request.observer = &check;
    const UpgradeResult result = RunUpgrade(request, PlatformSocketLayer(), view);
    view.Ended(result);
    std::optional<std::string> message = view.message();
    // A refused peer's outcome carries the identity refusal's words instead of the view's message.
    if (result.outcome == UpgradeOutcome::kNotIntended) message = not_intended;
    std::optional<std::string> sha256;
    if (result.outcome == UpgradeOutcome::kCompleted) sha256 = view.ImageSha256(check.hash());
    const auto ended = Clock::now();
    // With --retries 2, attempts 1 to 3 can run and attempt 3 is last; a result that cannot be
    // retried makes any attempt last.
    const bool last = !Retryable(result) || attempt > options_.retries;
    std::optional<AttemptRecord> record;
    std::optional<std::string> stop;
    {
      std::lock_guard lock(mutex_);
      instrument.running = false;
      instrument.result = result;
      instrument.announced = view.announced();
      instrument.last_end = ended;
      instrument.sha256 = std::move(sha256);
      instrument.message = std::move(message);
      record = Record(instrument);
      // Counted before the lock is let go, so that EndInterrupted waits for this line before it
      // seals the report.
      if (record) ++lines_in_flight_;
      // Only an instrument's last failed attempt counts toward the limit; a failure that will be
      // retried does not.
      if (last && result.outcome != UpgradeOutcome::kCompleted) stop = CountFailure();
    }
    // Not under the lock: a report whose reader has stalled must not hold up Ctrl-C.
    if (record) {
      const auto failure = report_->Write(FormatAttemptRecord(*record));
      {
        std::lock_guard lock(mutex_);
        --lines_in_flight_;
      }
      // Wakes an EndInterrupted waiting for lines_in_flight_ to reach zero.
      changed_.notify_all();
      SayReportFailure(failure);
    }
    if (!options_.quiet) {
      console_->Out(Prefix(instrument) +
                    FinalWords(instrument, std::chrono::duration<double>(ended - started).count()));
    }
    if (stop) console_->Err(*stop);
    if (last) return;

    if (!options_.quiet) {
      char delay[32];
      // %g gives the shortest form, such as "2.5 s" or "10 s".
      std::snprintf(delay, sizeof delay, "%g s",
                    std::chrono::duration<double>(options_.retry_delay).count());
      console_->Out(Prefix(instrument) + "Trying again in " + delay + ": attempt " +
                    std::to_string(attempt + 1) + " of " + std::to_string(options_.retries + 1) +
                    ".");
    }
    std::unique_lock lock(mutex_);
    // An interrupt ends the delay early and no further attempt is made; when the delay simply runs
    // out, the loop tries again.
    if (changed_.wait_for(lock, options_.retry_delay, [&] { return interrupted_; })) return;
  }
}

// Called under the lock. The limit's percentage is of the queued instruments, so skipped ones do
// not count toward it.
std::optional<std::string> UpgradeScheduler::CountFailure() {
  ++failures_;
  if (!options_.max_failures || !BeyondLimit(*options_.max_failures, failures_, queue_.size())) {
    return std::nullopt;
  }
  return Stop("stopped after " + std::to_string(failures_) +
              (failures_ == 1 ? " failure" : " failures") + " (--max-failures " +
              options_.max_failures->Text() + ")");
}

std::optional<std::string> UpgradeScheduler::Stop(std::string reason) {
  // Only the first reason stands, and with no instrument left to start, nothing is stopped or
  // printed.
  if (stopped_ || next_ == queue_.size()) return std::nullopt;
  const std::size_t left = queue_.size() - next_;
  stopped_ = std::move(reason);
  return "tolvane-cli: " + *stopped_ + "; " + std::to_string(left) +
         (left == 1 ? " instrument" : " instruments") + " not started";
}

std::optional<AttemptRecord> UpgradeScheduler::Record(const Instrument& instrument) const {
  // Without a report there is no record, so callers neither write nor count a line in flight.
  if (report_ == nullptr) return std::nullopt;
  // The expected hash and the signature fields are written only when the image was approved.
  const bool approved = approved_ && approved_->approved;
  const SignatureFacts* const signature =
      approved && approved_->signature ? &*approved_->signature : nullptr;
  AttemptRecord record{
      instrument.attempt_start,
      WallClock::now(),
      FormatDottedAddress(instrument.destination),
      options_.port,
      options_.firmware_path,
      instrument.announced,
      instrument.result.bytes_sent,
      OutcomeText(instrument),
      instrument.message,
      ExitStatus(instrument),
      instrument.attempts,
      instrument.sha256,
      approved ? std::optional(approved_->sha256) : std::nullopt,
      instrument.mac ? std::optional(HardwareAddressText(*instrument.mac)) : std::nullopt,
      instrument.name,
      signature ? std::optional(signature->key_id) : std::nullopt,
      signature ? std::optional(signature->trusted_comment) : std::nullopt,
  };
  // A skipped instrument's line reuses the earlier attempt's times and hash, replacing this run's
  // values.
  if (instrument.sent_before) {
    // The attempt that sent it, as the earlier report has it, so that a later --skip-sent that
    // reads this report alone still finds it.
    record.start = instrument.sent_before->start;
    record.end = instrument.sent_before->end;
    record.sha256 = instrument.sent_before->sha256;
  } else if (instrument.attempts == 0) {
    // An instrument never attempted gets a span of zero length at the moment its line is made.
    record.start = record.end;
  }
  return record;
}

void UpgradeScheduler::WriteRecord(const std::optional<AttemptRecord>& record) {
  if (record) SayReportFailure(report_->Write(FormatAttemptRecord(*record)));
}

void UpgradeScheduler::SayReportFailure(const std::optional<std::string>& failure) {
  // exchange makes only the first failure print, however many threads fail.
  if (failure && !report_failed_.exchange(true)) {
    console_->Err("tolvane-cli: cannot write the report " + *options_.report_path + ": " +
                  *failure);
  }
}

void UpgradeScheduler::EndInterrupted(std::unique_lock<std::mutex>& lock) {
  // A line a worker is writing is its own: waited for, so that it is neither lost nor written
  // twice. (A second Ctrl-C ends a write that a stalled reader holds up.)
  changed_.wait(lock, [&] { return lines_in_flight_ == 0; });
  // A running instrument's line is built from the figures its transfer last stored; a size and a
  // count are used only once the transfer had announced its size.
  for (auto& instrument : instruments_) {
    if (!instrument.running) continue;
    instrument.running = false;
    instrument.interrupted = true;
    instrument.last_end = Clock::now();
    const Console::Transfer& transfer = *instrument.transfer;
    // Acquire pairs with the view's release store of running, so a true flag means the total
    // stored before it is visible.
    const bool transferring = transfer.running.load(std::memory_order_acquire);
    instrument.announced = transferring ? std::optional(transfer.total.load()) : std::nullopt;
    instrument.result.bytes_sent = transferring ? transfer.sent.load() : 0;
    // The lock stays held to the end, so that no worker changes what the summary shows; the
    // interrupt that might be needed to end a stalled write takes no lock.
    WriteRecord(Record(instrument));
  }
  // Queued instruments that no worker took are held back by the interrupt.
  for (Instrument* instrument : queue_) {
    if (instrument->attempts > 0) continue;
    instrument->held_back = Instrument::HeldBack::kByInterrupt;
    instrument->message = "the run was interrupted";
    WriteRecord(Record(*instrument));
  }
  if (report_ != nullptr) report_->Seal();  // nothing after these lines, also on the way out
  console_->StopDrawing();
  PrintSummary(*console_, instruments_);
  std::fflush(nullptr);
  std::_Exit(kExitInterrupted);
}

}  // namespace tolvane
