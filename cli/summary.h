// What tolvane-cli makes of each instrument of a run: its outcome in words and as an exit status,
// whether another attempt may help, the last words on an attempt, and the summary table.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/report_line.h"
#include "engine/upgrade_worker.h"

namespace tolvane {

// One instrument of the run, as its last attempt left it.
struct Instrument {
  std::string shown;  // the address as given
  std::uint32_t destination = 0;
  std::optional<HardwareAddress> expected_mac;  // what its hardware address must be, if anything
  std::optional<std::string> name;              // its label in the address list
  std::optional<HardwareAddress> mac;           // what the neighbour table held for it
  Console::Transfer* transfer = nullptr;
  unsigned attempts = 0;
  bool running = false;
  bool interrupted = false;
  UpgradeResult result;
  std::optional<std::uint64_t> announced;  // the image size, once it went out
  std::optional<std::string> sha256;       // of the image, when all of it was sent
  // The last attempt's failure message; for an instrument without an attempt, why.
  std::optional<std::string> message;
  // Skipped (--skip-sent): the earlier attempt that sent it this image. It is never connected to.
  std::optional<AttemptRecord> sent_before;
  // Why an instrument that was never started was left so.
  enum class HeldBack { kNo, kByFailures, kByInterrupt } held_back = HeldBack::kNo;
  std::chrono::system_clock::time_point attempt_start;
  std::chrono::steady_clock::time_point first_start, last_end;

  double Seconds() const { return std::chrono::duration<double>(last_end - first_start).count(); }
};

// The exit status the instrument stands for; with several, the highest wins.
int ExitStatus(const Instrument& instrument);
// The summary's and the report's words for the instrument's outcome.
const char* OutcomeText(const Instrument& instrument);
// A new connection may get past a flaky link, a busy instrument or a passing lack of
// descriptors; a fault of the file or of the inputs stays.
bool Retryable(const UpgradeResult& result);
// The last words on one attempt that took `seconds`.
std::string FinalWords(const Instrument& instrument, double seconds);
// Why the instrument did not get the image: its failure message, or why it was never started or
// skipped; empty when it got it.
std::string Reason(const Instrument& instrument);
// A table of every instrument: address, name (when any instrument has one), outcome, bytes sent,
// time, attempts, and last the SHA-256 of what it was sent, or why it was not (cut to fit 100
// columns).
void PrintSummary(Console& console, const std::vector<Instrument>& instruments);

}  // namespace tolvane
