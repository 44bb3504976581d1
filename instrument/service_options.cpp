/*
 * Parses the simulated instrument's command line with CLI11 into a ServiceCommand. Each option
 * writes its own field of ServiceOptions through a transform that checks and converts the text.
 * Help, version and plain usage errors come from the shared ParseCommandLine. Combinations the
 * single options cannot express are refused afterwards as usage errors. UnescapeReply turns the
 * --reply text into the bytes that are sent.
 */
#include "service_options.h"

#include <CLI/CLI.hpp>
#include <limits>

#include "engine/upgrade_command.h"
#include "tolvane_version.h"

namespace tolvane {

namespace {

// Shown under every usage error through kServiceUsage, with a hint to --help.
constexpr char kUsageLines[] =
    "Usage: tolvane-instrument [--listen ADDR] [--port N] [--save DIR] [--log FILE] [--count N]\n"
    "                          [--parallel N] [time-outs] [fault options]\n";

constexpr char kDescription[] =
    "A stand-in for the TQX318's upgrade service. Serves one upgrade at a time (or --parallel N):\n"
    "reads \"REQUEST\", answers \"READY\", reads the size digits and the image until the client\n"
    "closes, and prints one line per connection: number, the address served, the client's\n"
    "address, announced size, image bytes received, SHA-256 of the image and a verdict\n"
    "(complete, short, long, ambiguous, no size, not a request, busy); '-' where there is\n"
    "none. Ambiguous: the leading digits read as two sizes, the upload whole under one and\n"
    "short under the other; the line names both:\n"
    "  announced 10 or 100123456789 received 10 or 0 sha256 - ambiguous\n"
    "A client that arrives while every upgrade slot is taken is answered \"BUSY\" (which a\n"
    "client reports as not ready) and closed at once.";

constexpr char kEnding[] =
    "Ctrl-C, SIGTERM and SIGHUP (on Windows Ctrl-C, Ctrl-Break and a closed console) end it\n"
    "cleanly; every orderly end, --count's included, prints \"stopped listening on\n"
    "ADDR:PORT; connections served: N\". Exit status: 0 after those or --count N\n"
    "connections, 1 when it cannot listen or save, or cannot open or write the log, 64 for\n"
    "bad usage.";

constexpr char kTimeOuts[] =
    "Time-outs, in seconds (0: none); the line says which one ended a connection";
constexpr char kFaults[] = "Fault options";

// Upper bound of the byte-count options, so any 64-bit count is accepted.
constexpr auto kMax64 = std::numeric_limits<std::uint64_t>::max();
// Upper bound, in seconds, of every time-out option.
constexpr double kMaxSeconds = 1e6;

// Value of one hexadecimal digit of either case, or -1 for any other character; UnescapeReply
// refuses the text on -1.
int HexValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

}  // namespace

const std::string kServiceUsage =
    std::string(kUsageLines) + "Try 'tolvane-instrument --help' for more.\n";

// Walks the text once, copying plain characters and replacing each backslash together with what
// follows it. A backslash at the end, an unknown escape, or a \x without two hex digits makes the
// whole text malformed.
std::optional<std::string> UnescapeReply(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      // A real zero byte: std::string keeps it, so the reply may contain zeros.
      case '0':
        bytes += '\0';
        break;
      case 'r':
        bytes += '\r';
        break;
      case 'n':
        bytes += '\n';
        break;
      case 't':
        bytes += '\t';
        break;
      case '\\':
        bytes += '\\';
        break;
      case 'x': {
        // With i at the 'x', both hex digits must lie inside the text, so i + 2 has to be a valid
        // index.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = HexValue(text[i + 1]);
        const int low = HexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // Example: \x1b gives 1 * 16 + 11 = 27.
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return bytes;
}

ServiceCommand ParseServiceCommand(std::span<const std::string_view> arguments) {
  ServiceCommand command;
  ServiceOptions& options = command.options;
  CLI::App app(kDescription, "tolvane-instrument");
  ConfigureCommandLine(app, kUsageLines);
  app.footer(kEnding);
  app.get_formatter()->column_width(24);

  app.add_option("--listen", options.listen_address,
                 "IPv4 address to listen on (default 127.0.0.1)")
      ->type_name("ADDR")
      ->transform(ValueCheck(
          [](const std::string& text) -> std::optional<std::string> {
            const AddressEntry address = ParseDottedAddress(text);
            if (address.blank || address.filled_fields != 4) return std::nullopt;
            return std::to_string(address.value);
          },
          "a dotted IPv4 address"));
  // The range 0 to 65535 fits the 16-bit port field.
  app.add_option("--port", options.port,
                 "TCP port (default 7000; 0 picks a free one); the first line\n"
                 "printed is \"listening on ADDR:PORT\"")
      ->type_name("N")
      ->transform(WholeNumber(0, 65535));
  app.add_option("--save", options.save_dir,
                 "store each complete image as DIR/upgrade-N.bin (never overwrites);\n"
                 "without it images are hashed and dropped. An image is named only\n"
                 "once it is complete: nothing half-received is ever left in DIR")
      ->type_name("DIR")
      ->transform(NotEmpty());
  app.add_option("--log", options.log_file,
                 "append every line to FILE too, flushed line by line; the lines\n"
                 "still reach it when standard output is closed")
      ->type_name("FILE")
      ->transform(NotEmpty());
  // Starts at 1 because the default 0 stands for no limit.
  app.add_option("--count", options.count, "end after N connections (default: serve until Ctrl-C)")
      ->type_name("N")
      ->transform(WholeNumber(1, kMax64));
  // Bounded by kMaxParallel, which the help text gives as 256.
  app.add_option("--parallel", options.parallel,
                 "serve up to N upgrades at once (default 1, at most 256)")
      ->type_name("N")
      ->transform(WholeNumber(1, kMaxParallel));

  app.add_option("--request-timeout", options.request_timeout,
                 "a client must send \"REQUEST\" within S of connecting (default 5)")
      ->group(kTimeOuts);
  app.add_option("--idle-timeout", options.idle_timeout,
                 "drop a client that sends nothing for S (default 60; not while\n"
                 "--silent holds it or a stall waits for it to go)")
      ->group(kTimeOuts);
  app.add_option("--connection-timeout", options.connection_timeout,
                 "drop a connection after S in all (default 10800: 4 GiB at 400 kB/s)")
      ->group(kTimeOuts);
  // Every time-out option, picked by its group, gets the same type name and the same check:
  // seconds up to kMaxSeconds, with 0 allowed for none.
  for (const auto& timeout : app.get_options(
           [&](const CLI::Option* option) { return option->get_group() == kTimeOuts; })) {
    timeout->type_name("S")->transform(Seconds(kMaxSeconds, Zero::kAllowed));
  }

  // Kept so the code can ask later whether --reply was given, since the field already holds READY
  // by default.
  const auto* reply =
      app.add_option("--reply", options.faults.reply,
                     "answer TEXT instead of READY; escapes \\0 \\r \\n \\t \\\\ \\xHH")
          ->type_name("TEXT")
          ->transform(ValueCheck(UnescapeReply, "text with the escapes \\0 \\r \\n \\t \\\\ \\xHH"))
          ->group(kFaults);
  app.add_flag("--silent", options.faults.silent, "accept and read the request, never answer")
      ->group(kFaults);
  app.add_flag("--close", options.faults.close_at_once,
               "close right after the request, without answering")
      ->group(kFaults);
  // 0 is allowed: Next then returns the fault as soon as the count is known, before any image byte
  // is taken.
  app.add_option("--reset-after", options.faults.reset_after,
                 "reset the connection once N image bytes have arrived")
      ->type_name("N")
      ->transform(WholeNumber(0, kMax64))
      ->group(kFaults);
  app.add_option("--stall-after", options.faults.stall_after,
                 "stop reading once N image bytes have arrived, until the client\n"
                 "closes or goes (one byte is sent to it, so that its system answers\n"
                 "with a reset once it has gone)")
      ->type_name("N")
      ->transform(WholeNumber(0, kMax64))
      ->group(kFaults);
  app.add_option("--close-after", options.faults.close_after,
                 "once N image bytes have arrived, end the stream towards the client,\n"
                 "read nothing more, and close half a second later with the rest unread\n"
                 "(which the client's system sees as a reset)")
      ->type_name("N")
      ->transform(WholeNumber(0, kMax64))
      ->group(kFaults);
  // At least 1 byte a second, because Next divides by the rate.
  app.add_option("--rate", options.faults.rate, "read at most this many bytes a second")
      ->type_name("BYTES_PER_S")
      ->transform(WholeNumber(1, kMax64))
      ->group(kFaults);

  app.set_help_flag("-h,--help", "this text");
  app.set_version_flag("-V,--version", "tolvane-instrument " TOLVANE_VERSION_TEXT, "the version");

  // The shared parser fills the action and text; the option values land in command.options through
  // the bindings above.
  static_cast<CommandLine&>(command) = ParseCommandLine(app, arguments);
  // Help, version and usage errors go back unchanged; the exclusions below are checked only for a
  // run.
  if (command.action != CommandLine::Action::kRun) return command;
  // Turns the command into a usage error with the given text and returns it.
  const auto fail = [&](std::string error) {
    command.action = CommandLine::Action::kUsageError;
    command.text = std::move(error);
    return command;
  };
  // More than one of --reply, --silent and --close is refused.
  if (static_cast<int>(reply->count() > 0) + static_cast<int>(options.faults.silent) +
          static_cast<int>(options.faults.close_at_once) >
      1) {
    return fail("--reply, --silent and --close exclude each other");
  }
  // Next honours only one byte-count fault, picked in the order reset, stall, close, so more than
  // one is refused here.
  if (static_cast<int>(options.faults.reset_after.has_value()) +
          static_cast<int>(options.faults.stall_after.has_value()) +
          static_cast<int>(options.faults.close_after.has_value()) >
      1) {
    return fail("--reset-after, --stall-after and --close-after exclude each other");
  }
  return command;
}

}  // namespace tolvane
