/*
 * Starts tolvane-instrument and tolvane-cli as child processes and reads what they print.
 * Instrument learns its port from the first line the instrument prints, then parses its later
 * lines into connection reports. InstrumentsOnOnePort starts several instruments on one shared
 * port and starts over when that port is taken on some address. The remaining helpers build CLI
 * command lines and pick apart the CLI's output and report lines.
 */
#include "tests/support/tool_processes.h"

#include <regex>
#include <sstream>

namespace tolvane::testing {
namespace {

// The caller's options come after the listen address and port; a port of 0 leaves the choice to
// the system.
std::vector<std::string> InstrumentCommand(const std::vector<std::string>& options,
                                           const std::string& address, std::uint16_t port) {
  std::vector<std::string> command{TOLVANE_INSTRUMENT_PATH, "--listen", address, "--port",
                                   std::to_string(port)};
  command.insert(command.end(), options.begin(), options.end());
  return command;
}

}  // namespace

Instrument::Instrument(const std::vector<std::string>& options, const std::string& address,
                       std::uint16_t port)
    : address_(address), process_(InstrumentCommand(options, address, port)) {
  // The port is open before this line is printed, so a client may connect as soon as it is read.
  const auto first = process_.ReadLine();
  const std::string expected = "listening on " + address + ":";
  if (first && first->starts_with(expected)) {
    port_ = static_cast<std::uint16_t>(std::stoul(first->substr(expected.size())));
  }
}

std::optional<std::string> Instrument::NextLine(std::chrono::milliseconds patience) {
  return process_.ReadLine(patience);
}

std::optional<ConnectionReport> Instrument::NextReport(std::chrono::milliseconds patience) {
  for (;;) {
    const auto line = NextLine(patience);
    if (!line) return std::nullopt;
    std::istringstream words(*line);
    std::string number, from_word, announced_word;
    ConnectionReport report;
    words >> number >> report.served >> from_word >> report.peer >> announced_word;
    // An ambiguous upload names two readings: "announced 10 or 100123 received 10 or 0".
    const auto value_up_to = [&words](const std::string& next_name) {
      std::string value, word;
      while (words >> word && word != next_name) value += (value.empty() ? "" : " ") + word;
      // Without its marker word the value is empty, which sends the whole line to the skip below.
      return word == next_name ? value : std::string();
    };
    report.announced = value_up_to("received");
    report.received = value_up_to("sha256");
    words >> report.sha256;
    if (from_word != "from" || announced_word != "announced" || report.announced.empty() ||
        report.received.empty()) {
      continue;  // an event such as "[1] 127.0.0.1:7000 stalling after ..."
    }
    // For "[3]", substr(1) gives "3]", and stoul stops at the bracket, giving 3.
    report.number = std::stoul(number.substr(1));
    std::getline(words >> std::ws, report.verdict);
    return report;
  }
}

#ifndef _WIN32
int Instrument::Stop() {
  process_.Interrupt();
  return process_.Wait();
}
#endif

// The port comes from the system for the first and is tried on the others; should it be taken
// there, all start over.
std::vector<std::unique_ptr<Instrument>> InstrumentsOnOnePort(
    const std::vector<std::string>& addresses,
    const std::vector<std::vector<std::string>>& options) {
  // Up to ten rounds. A failed round's instruments are destroyed at the end of its iteration,
  // which kills their processes, before the next round asks the system for a fresh port.
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::vector<std::unique_ptr<Instrument>> instruments;
    std::uint16_t port = 0;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      instruments.push_back(std::make_unique<Instrument>(options[i], addresses[i], port));
      // Only the first instrument gets port 0; each later one is started on the port the one
      // before it got.
      if (!instruments.back()->listening()) break;
      port = instruments.back()->port();
    }
    if (instruments.size() == addresses.size() && instruments.back()->listening()) {
      return instruments;
    }
  }
  return {};
}

std::vector<std::string> CliCommand(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), TOLVANE_CLI_PATH);
  return arguments;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::string ReportField(const std::string& line, const std::string& name) {
  // Matches either a quoted string, escapes included, or an unquoted run up to the next comma or
  // brace. In {"port":7000,"message":null}, "port" gives 7000 and "message" gives null.
  const std::regex field("\"" + name + R"(":("(?:[^"\\]|\\.)*"|[^,}]*))");
  std::smatch match;
  return std::regex_search(line, match, field) ? match[1].str() : "(no field " + name + ")";
}

std::string InFolder(const std::string& folder, const std::string& name) {
#ifdef _WIN32
  return folder + "\\" + name;
#else
  return folder + "/" + name;
#endif
}

}  // namespace tolvane::testing
