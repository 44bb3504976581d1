#include "cli/summary.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "cli/cli_options.h"

namespace tolvane {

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
    case UpgradeOutcome::kNotIntended:
      return kExitNotIntended;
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
    case UpgradeOutcome::kNotIntended:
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
      return result.out_of_descriptors;
    case UpgradeOutcome::kCompleted:
    case UpgradeOutcome::kNotIntended:  // another connection reaches the same instrument
      return false;
  }
  return false;
}

namespace {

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

std::string Pad(std::string text, std::size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

}  // namespace

// The protocol has no acknowledgement of its own, so the last words say what was sent, never that
// the instrument took it.
std::string FinalWords(const Instrument& instrument, double seconds) {
  if (instrument.result.outcome == UpgradeOutcome::kCompleted) {
    return "Sent " + BytesSentText(instrument) + " bytes in " + SecondsText(seconds) +
           ", image SHA-256 " + instrument.sha256.value_or("-") +
           "; the instrument does not acknowledge an image.";
  }
  if (!instrument.announced) return "No image bytes sent.";
  return "Sent " + BytesSentText(instrument) + " bytes before the upgrade ended.";
}

void PrintSummary(Console& console, const std::vector<Instrument>& instruments) {
  std::size_t address_width = std::string_view("instrument").size();
  std::size_t sent_width = std::string_view("bytes sent").size();
  // A name column only where the address list names instruments.
  std::size_t name_width = 0;
  for (const auto& instrument : instruments) {
    address_width = std::max(address_width, instrument.shown.size());
    sent_width = std::max(sent_width, BytesSentText(instrument).size());
    if (instrument.name) {
      name_width = std::max({name_width, std::string_view("name").size(), instrument.name->size()});
    }
  }
  address_width += 2;
  sent_width += 2;
  if (name_width > 0) name_width += 2;
  console.Out("");
  console.Out(Pad("instrument", address_width) + Pad(name_width > 0 ? "name" : "", name_width) +
              Pad("outcome", 17) + Pad("bytes sent", sent_width) + Pad("time", 11) +
              Pad("attempts", 10) + "sha256");
  for (const auto& instrument : instruments) {
    console.Out(Pad(instrument.shown, address_width) +
                Pad(name_width > 0 ? instrument.name.value_or("-") : "", name_width) +
                Pad(OutcomeText(instrument), 17) + Pad(BytesSentText(instrument), sent_width) +
                Pad(SecondsText(instrument.Seconds()), 11) +
                Pad(std::to_string(instrument.attempts), 10) + instrument.sha256.value_or("-"));
  }
}

}  // namespace tolvane
