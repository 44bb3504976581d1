/*
 * Turns each instrument, as its last attempt left it, into words, an exit status, a retry decision
 * and a summary table. ExitStatus and OutcomeText look at interruption first, then at instruments
 * without an attempt, and only then at the last result's outcome. Reason and FinalWords give the
 * longer texts. PrintSummary walks the instruments twice: once to size each column to its widest
 * entry, then to print the rows.
 */
#include "cli/summary.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "cli/cli_options.h"

namespace tolvane {

int ExitStatus(const Instrument& instrument) {
  using enum Instrument::HeldBack;
  // Interruption wins over any outcome the result holds.
  if (instrument.interrupted) return kExitInterrupted;
  // Without an attempt the result is not looked at, and held_back decides instead. An instrument
  // held back by failures gives kExitStopped.
  if (instrument.attempts == 0) {
    switch (instrument.held_back) {
      case kByFailures:
        return kExitStopped;
      case kByInterrupt:
        return kExitInterrupted;
      case kNo:
        return kExitCompleted;  // skipped, or none left to start it
    }
  }
  switch (instrument.result.outcome) {
    case UpgradeOutcome::kCompleted:
      return kExitCompleted;
    case UpgradeOutcome::kNetworkFailure:
    case UpgradeOutcome::kNotReady:
      return kExitNetwork;
    case UpgradeOutcome::kFileError:
      // A file error caused by running out of descriptors counts as a network status. Retryable
      // makes the same split.
      return instrument.result.out_of_descriptors ? kExitNetwork : kExitFile;
    case UpgradeOutcome::kNotIntended:
      return kExitNotIntended;
  }
  // Reached only by an outcome value outside the listed cases.
  return kExitNetwork;
}

const char* OutcomeText(const Instrument& instrument) {
  if (instrument.interrupted) return "interrupted";
  // Skipped is checked before not started, since a skipped instrument also has no attempt.
  if (instrument.sent_before) return "skipped";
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
    case UpgradeOutcome::kNotIntended:
      // The same outcome reads as identity unknown when no mac was recorded.
      return instrument.mac ? "not intended" : "identity unknown";
  }
  return "";
}

bool Retryable(const UpgradeResult& result) {
  switch (result.outcome) {
    case UpgradeOutcome::kNetworkFailure:
    case UpgradeOutcome::kNotReady:
      return true;
    case UpgradeOutcome::kFileError:
      // Only a lack of descriptors can pass with another connection.
      return result.out_of_descriptors;
    case UpgradeOutcome::kCompleted:
    case UpgradeOutcome::kNotIntended:  // another connection reaches the same instrument
      return false;
  }
  return false;
}

namespace {

// If 4096 bytes of an announced 65536 went out, this gives "4096 of 65536". It gives "none" until
// the size was announced.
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

// From the first attempt's start to the last one's end; "-" without an attempt.
std::string TimeText(const Instrument& instrument) {
  return instrument.attempts > 0 ? SecondsText(instrument.Seconds()) : "-";
}

// Never cuts: text at or past width comes back unchanged and pushes the rest of the row right.
std::string Pad(std::string text, std::size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

// `text` in at most `width` characters (the reasons are the window's texts and ours, ASCII alone):
// cut with "..." when longer.
std::string Fitted(std::string text, std::size_t width) {
  // Callers pass at least kNarrowestReason, so width - 3 cannot wrap. With width 24, a
  // 30-character reason keeps its first 21 characters and gets "...".
  if (text.size() <= width) return text;
  return text.substr(0, width - 3) + "...";
}

// The row width the table aims for; the reason column gets what the other columns leave.
constexpr std::size_t kTableColumns = 100;
// Room for the last column's text however wide the others are.
constexpr std::size_t kNarrowestReason = 24;

}  // namespace

// Interruption is checked before the outcome, so an interrupted instrument with a completed result
// still gets a reason.
std::string Reason(const Instrument& instrument) {
  if (!instrument.interrupted && instrument.attempts > 0 &&
      instrument.result.outcome == UpgradeOutcome::kCompleted) {
    return {};
  }
  if (instrument.message) return *instrument.message;
  if (instrument.interrupted) return "the run was interrupted";
  return "-";
}

// The protocol has no acknowledgement of its own, so the last words say what was sent, never that
// the instrument took it.
std::string FinalWords(const Instrument& instrument, double seconds) {
  if (instrument.result.outcome == UpgradeOutcome::kCompleted) {
    return "Sent " + BytesSentText(instrument) + " bytes in " + SecondsText(seconds) +
           ", image SHA-256 " + instrument.sha256.value_or("-") +
           "; the instrument does not acknowledge an image.";
  }
  // announced is set only once the size went out, so without it the attempt ended before any image
  // bytes.
  if (!instrument.announced) return "No image bytes sent.";
  return "Sent " + BytesSentText(instrument) + " bytes before the upgrade ended.";
}

// Each width starts at its heading's length and grows to the widest cell.
void PrintSummary(Console& console, const std::vector<Instrument>& instruments) {
  std::size_t address_width = std::string_view("instrument").size();
  std::size_t outcome_width = std::string_view("outcome").size();
  std::size_t sent_width = std::string_view("bytes sent").size();
  std::size_t time_width = std::string_view("time").size();
  // A name column only where the address list names instruments.
  std::size_t name_width = 0;
  for (const auto& instrument : instruments) {
    address_width = std::max(address_width, instrument.shown.size());
    outcome_width = std::max(outcome_width, std::string_view(OutcomeText(instrument)).size());
    sent_width = std::max(sent_width, BytesSentText(instrument).size());
    time_width = std::max(time_width, TimeText(instrument).size());
    if (instrument.name) {
      name_width = std::max({name_width, std::string_view("name").size(), instrument.name->size()});
    }
  }
  // Two spaces separate the columns. The name column stays at zero width, with no heading or
  // cells, when no instrument has a name.
  address_width += 2;
  outcome_width += 2;
  sent_width += 2;
  time_width += 2;
  if (name_width > 0) name_width += 2;
  // "attempts" is eight characters, plus the two-space gap.
  constexpr std::size_t kAttemptsWidth = 10;
  const std::size_t before_last =
      address_width + name_width + outcome_width + sent_width + time_width + kAttemptsWidth;
  // If the other columns take 90, the 10 left over is raised to 24. If they take 60, the reason
  // gets 40. min keeps the subtraction from wrapping once before_last passes 100.
  const std::size_t reason_width =
      std::max(kNarrowestReason, kTableColumns - std::min(kTableColumns, before_last));
  console.Out("");
  console.Out(Pad("instrument", address_width) + Pad(name_width > 0 ? "name" : "", name_width) +
              Pad("outcome", outcome_width) + Pad("bytes sent", sent_width) +
              Pad("time", time_width) + Pad("attempts", kAttemptsWidth) + "sha256 or reason");
  for (const auto& instrument : instruments) {
    const std::string reason = Reason(instrument);
    // A completed instrument shows its full hash, or "-" without one. Only reasons are cut to
    // reason_width.
    const std::string last =
        reason.empty() ? instrument.sha256.value_or("-") : Fitted(reason, reason_width);
    console.Out(Pad(instrument.shown, address_width) +
                Pad(name_width > 0 ? instrument.name.value_or("-") : "", name_width) +
                Pad(OutcomeText(instrument), outcome_width) +
                Pad(BytesSentText(instrument), sent_width) + Pad(TimeText(instrument), time_width) +
                Pad(std::to_string(instrument.attempts), kAttemptsWidth) + last);
  }
}

}  // namespace tolvane
