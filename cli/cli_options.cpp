#include "cli_options.h"

#include <charconv>
#include <cmath>
#include <optional>

namespace tolvane {

const char kCliUsage[] =
    "Usage: tolvane-cli [options] FIRMWARE ADDRESS [ADDRESS...]\n"
    "       tolvane-cli [options] --addresses FILE FIRMWARE [ADDRESS...]\n"
    "Try 'tolvane-cli --help' for more.\n";

const char kCliHelp[] =
    "Usage: tolvane-cli [options] FIRMWARE ADDRESS [ADDRESS...]\n"
    "       tolvane-cli [options] --addresses FILE FIRMWARE [ADDRESS...]\n"
    "\n"
    "Loads the firmware image FIRMWARE into the TQX318 instrument at each dotted IPv4 ADDRESS,\n"
    "with the same checks, steps and messages as the Tolvane window. Progress goes to standard\n"
    "output, failure messages to standard error. The protocol has no acknowledgement: a finished\n"
    "upgrade means every byte was handed to the connection, not that the instrument took it.\n"
    "The last words on each instrument name the image by its SHA-256, taken from the bytes as\n"
    "they were sent.\n"
    "\n"
    "  -j, --jobs N             upgrade up to N instruments at once (default 1)\n"
    "  -p, --port N             the instruments' upgrade port (default 7000)\n"
    "      --connect-timeout S  give up connecting after S seconds (default: as the system does)\n"
    "      --reply-timeout S    give up waiting for READY after S seconds (default: never)\n"
    "      --addresses FILE     more addresses, one a line ('#' starts a comment); - reads\n"
    "                           standard input; a repeated address is upgraded once\n"
    "      --report FILE        append one JSON line per instrument and attempt to FILE;\n"
    "                           - writes them to standard output (progress to standard error)\n"
    "      --retries N          try again up to N times after a network failure or a reply\n"
    "                           other than READY, each time on a new connection (default 0)\n"
    "      --retry-delay S      wait S seconds before each new attempt (default 2)\n"
    "      --dry-run            check the inputs only; connect nowhere\n"
    "  -q, --quiet              no progress bar or progress lines; failures and summary only\n"
    "  -h, --help               this text\n"
    "  -V, --version            the version\n"
    "\n"
    "Exit status (with several instruments the highest wins):\n"
    "  0   every instrument was sent its whole image\n"
    "  1   a network failure, or the instrument was not READY\n"
    "  2   the firmware file could not be read\n"
    "  3   the input checks refused FIRMWARE or an ADDRESS; nothing was sent\n"
    "  64  bad usage; nothing was sent\n"
    "  130 interrupted (Ctrl-C): running upgrades were cut short\n";

namespace {

std::optional<unsigned long long> ParseWhole(std::string_view text) {
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

enum class Zero { kRefused, kAllowed };

// Seconds, possibly with a fraction, at most a week; zero only where allowed.
std::optional<std::chrono::milliseconds> ParseSeconds(std::string_view text,
                                                      Zero zero = Zero::kRefused) {
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  const bool positive = zero == Zero::kAllowed ? seconds >= 0 : seconds > 0;
  if (!(positive && seconds <= 7 * 24 * 3600)) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
}

}  // namespace

CliCommand ParseCliCommand(std::span<const std::string_view> arguments) {
  CliCommand command;
  CliOptions& options = command.options;
  const auto fail = [&](std::string error) {
    command.action = CliCommand::Action::kUsageError;
    command.error = std::move(error);
    return command;
  };
  std::vector<std::string_view> operands;
  bool options_ended = false;

  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view name = arguments[i];
    // Anything not starting with '-' is an operand, and so are "" and "-".
    if (options_ended || name.size() < 2 || name[0] != '-') {
      operands.push_back(name);
      continue;
    }
    if (name == "--") {
      options_ended = true;
      continue;
    }
    std::optional<std::string_view> inline_value;
    if (const auto equals = name.find('='); name.starts_with("--") && equals != name.npos) {
      inline_value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const bool takes_value = name == "-j" || name == "--jobs" || name == "-p" || name == "--port" ||
                             name == "--connect-timeout" || name == "--reply-timeout" ||
                             name == "--addresses" || name == "--report" || name == "--retries" ||
                             name == "--retry-delay";
    std::string_view value;
    if (takes_value) {
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < arguments.size()) {
        value = arguments[++i];
      } else {
        return fail("option " + std::string(name) + " needs a value");
      }
    } else if (inline_value) {
      return fail("option " + std::string(name) + " takes no value");
    }
    const auto bad_value = [&] {
      return fail("bad value for " + std::string(name) + ": '" + std::string(value) + "'");
    };

    if (name == "-h" || name == "--help") {
      command.action = CliCommand::Action::kHelp;
      return command;
    } else if (name == "-V" || name == "--version") {
      command.action = CliCommand::Action::kVersion;
      return command;
    } else if (name == "-j" || name == "--jobs") {
      const auto jobs = ParseWhole(value);
      if (!jobs || *jobs < 1 || *jobs > 1024) return bad_value();
      options.jobs = static_cast<unsigned>(*jobs);
    } else if (name == "-p" || name == "--port") {
      const auto port = ParseWhole(value);
      if (!port || *port < 1 || *port > 65535) return bad_value();
      options.port = static_cast<std::uint16_t>(*port);
    } else if (name == "--connect-timeout" || name == "--reply-timeout") {
      const auto timeout = ParseSeconds(value);
      if (!timeout) return bad_value();
      (name == "--connect-timeout" ? options.connect_timeout : options.reply_timeout) = *timeout;
    } else if (name == "--addresses") {
      if (value.empty()) return bad_value();
      options.address_files.emplace_back(value);
    } else if (name == "--report") {
      if (value.empty()) return bad_value();
      options.report_path = std::string(value);
    } else if (name == "--retries") {
      const auto retries = ParseWhole(value);
      if (!retries || *retries > 1000) return bad_value();
      options.retries = static_cast<unsigned>(*retries);
    } else if (name == "--retry-delay") {
      const auto delay = ParseSeconds(value, Zero::kAllowed);
      if (!delay) return bad_value();
      options.retry_delay = *delay;
    } else if (name == "--dry-run") {
      options.dry_run = true;
    } else if (name == "-q" || name == "--quiet") {
      options.quiet = true;
    } else {
      return fail("unknown option " + std::string(name));
    }
  }

  if (operands.empty()) return fail("missing FIRMWARE and ADDRESS");
  if (operands.size() == 1 && options.address_files.empty()) return fail("missing ADDRESS");
  options.firmware_path = std::string(operands[0]);
  options.addresses.assign(operands.begin() + 1, operands.end());
  return command;
}

}  // namespace tolvane
