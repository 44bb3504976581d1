/*
 * Builds tolvane-cli's command line with CLI11 and turns the arguments into a CliCommand.
 * ParseCliCommand binds each option to a field of CliOptions, or to local text for --waves and
 * --max-failures, and hands the app to ParseCommandLine. Only when that yields the run action does
 * it finish the options: zero timeouts become none, the wave and failure-limit text is parsed, and
 * combinations that no single option can check are refused as usage errors. The help description,
 * the exit-status footer and the usage lines printed under errors all come from the constants at
 * the top.
 */
#include "cli/cli_options.h"

#include <CLI/CLI.hpp>

#include "cli/approved_image.h"
#include "cli/instrument_identity.h"
#include "tolvane_version.h"

namespace tolvane {
namespace {

// Given both to ConfigureCommandLine and to kCliUsage, so the help text and the usage printed
// under errors show the same two forms.
constexpr char kUsageLines[] =
    "Usage: tolvane-cli [options] FIRMWARE ADDRESS [ADDRESS...]\n"
    "       tolvane-cli [options] --addresses FILE FIRMWARE [ADDRESS...]\n";

constexpr char kDescription[] =
    "Loads the firmware image FIRMWARE into the TQX318 instrument at each dotted IPv4 ADDRESS,\n"
    "with the same checks, steps and messages as the Tolvane window. Progress goes to standard\n"
    "output, failure messages to standard error. The protocol has no acknowledgement of its own:\n"
    "a finished upgrade means the instrument's TCP acknowledged every byte, not that the\n"
    "instrument accepted the image. The last words on each instrument name the image by its\n"
    "SHA-256, taken from the bytes as they were sent.";

// These numbers and their meanings must stay in step with the kExit constants of cli_options.h;
// changing one means changing the other.
constexpr char kExitStatuses[] =
    "Exit status (with several instruments the highest wins):\n"
    "  0   every instrument was sent its whole image\n"
    "  1   a network failure, the instrument was not READY, or no file descriptor was\n"
    "      left to open FIRMWARE with\n"
    "  2   a file error past the input checks: FIRMWARE is no regular file, another\n"
    "      program holds it, or reading it failed (\"File exception error!\")\n"
    "  3   the input checks refused FIRMWARE (missing, or not readable by this user)\n"
    "      or an ADDRESS; nothing was sent\n"
    "  4   a report line could not be written (the upgrades went on)\n"
    "  5   FIRMWARE's SHA-256 is not the one --expect-sha256 gives, or its signature is\n"
    "      missing, malformed or does not verify with a --trusted-key; nothing was sent\n"
    "  6   stopped: too many failures (--max-failures, or a failed wave of --waves);\n"
    "      the instruments not started by then were left as they are\n"
    "  7   an instrument is not the one its mac= (or --expect-mac) names, or that cannot\n"
    "      be checked; nothing was sent to it\n"
    "  64  bad usage; nothing was sent\n"
    "  130 interrupted (Ctrl-C, SIGTERM or SIGHUP): running upgrades were cut short";

// 7 * 24 * 3600 = 604800 seconds, the figure handed to Seconds for every timeout and for the retry
// delay.
constexpr double kWeek = 7 * 24 * 3600;

// A value that `parse` takes, kept as given until the command line has been read.
template <typename Parse>
CLI::Validator TakenBy(Parse parse, std::string allowed) {
  // The check only tests the text with `parse` and hands it back unchanged, so the bound string
  // keeps what was typed; ParseCliCommand parses it again once the command line has been read.
  return ValueCheck(
      [parse](const std::string& text) -> std::optional<std::string> {
        // Whatever `parse` rejects, tested as false, makes the value invalid, and `allowed` is the
        // wording that describes what it takes.
        if (!parse(text)) return std::nullopt;
        return text;
      },
      std::move(allowed));
}

}  // namespace

const std::string kCliUsage = std::string(kUsageLines) + "Try 'tolvane-cli --help' for more.\n";

CliCommand ParseCliCommand(std::span<const std::string_view> arguments) {
  CliCommand command;
  CliOptions& options = command.options;
  // Held as text because TakenBy only checks them; they become Share values after
  // ParseCommandLine, and only for a run.
  std::optional<std::string> waves, max_failures;
  CLI::App app(kDescription, "tolvane-cli");
  ConfigureCommandLine(app, kUsageLines);
  app.footer(kExitStatuses);
  app.get_formatter()->column_width(26);

  // The pointer is kept so that count() can later tell whether FIRMWARE was given at all.
  // Positionals fill in the order they are added, so the first goes to FIRMWARE and any further
  // ones to ADDRESS.
  const auto* firmware =
      app.add_option("FIRMWARE", options.firmware_path, "the firmware image file")->type_name("");
  app.add_option("ADDRESS", options.addresses, "an instrument's dotted IPv4 address")
      ->type_name("");
  app.add_option("-j,--jobs", options.jobs, "upgrade up to N instruments at once (default 1)")
      ->type_name("N")
      ->transform(WholeNumber(1, 1024));
  app.add_option("-p,--port", options.port, "the instruments' upgrade port (default 7000)")
      ->type_name("N")
      ->transform(WholeNumber(1, 65535));
  app.add_option("--connect-timeout", options.connect_timeout,
                 "give up connecting after S seconds (default: as the system does)")
      ->type_name("S")
      ->transform(Seconds(kWeek, Zero::kRefused));
  app.add_option("--reply-timeout", options.reply_timeout,
                 "give up waiting for READY after S seconds (default 60;\n"
                 "0: wait as long as the connection stays up)")
      ->type_name("S")
      ->transform(Seconds(kWeek, Zero::kAllowed));
  app.add_option("--stall-timeout", options.stall_timeout,
                 "fail an upgrade when the instrument acknowledges nothing of the\n"
                 "image for S seconds\n"
                 "(default 60; 0: wait as long as the connection stays up)")
      ->type_name("S")
      ->transform(Seconds(kWeek, Zero::kAllowed));
  // Without allow_extra_args(false), this vector option could take the arguments that follow it as
  // more files. With it, each --addresses takes exactly one FILE, so in "--addresses FILE
  // FIRMWARE" the FIRMWARE stays positional.
  app.add_option("--addresses", options.address_files,
                 "more addresses, one a line ('#' starts a comment), each maybe\n"
                 "followed by mac=MAC and name=LABEL; - reads standard input; a\n"
                 "repeated address is upgraded once")
      ->type_name("FILE")
      ->allow_extra_args(false)
      ->transform(NotEmpty());
  app.add_option("--report", options.report_path,
                 "append one JSON line per instrument and attempt to FILE;\n"
                 "- writes them to standard output (progress to standard error)")
      ->type_name("FILE")
      ->transform(NotEmpty());
  app.add_option("--retries", options.retries,
                 "try again up to N times after a network failure, a reply other\n"
                 "than READY or a lack of descriptors for FIRMWARE, each time on a\n"
                 "new connection (default 0)")
      ->type_name("N")
      ->transform(WholeNumber(0, 1000));
  app.add_option("--retry-delay", options.retry_delay,
                 "wait S seconds before each new attempt (default 2)")
      ->type_name("S")
      ->transform(Seconds(kWeek, Zero::kAllowed));
  app.add_option("--expect-sha256", options.expected_sha256,
                 "send FIRMWARE only if its SHA-256 is HEX, or the one that the\n"
                 "sha256sum file FILE gives for FIRMWARE's file name; checked\n"
                 "before anything is sent, and only that version is sent")
      ->type_name("HEX|@FILE")
      ->transform(ValueCheck(
          [](const std::string& text) -> std::optional<std::string> {
            // A lone "@" is refused. "@sums.txt" is kept as given, because the checksum file is
            // read later, when the image is approved.
            if (text.starts_with('@')) return text.size() > 1 ? std::optional(text) : std::nullopt;
            // Hex is replaced by the lower-case form that Sha256FromHex returns, so 64 upper-case
            // digits are stored in lower case.
            return Sha256FromHex(text);
          },
          "64 hexadecimal digits, or @ and a checksum file"));
  // Repeatable, with one FILE per use, for the same reason as --addresses.
  app.add_option("--trusted-key", options.trusted_keys,
                 "send FIRMWARE only with a valid minisign signature by the\n"
                 "public key in FILE (repeatable: by any one of them), in\n"
                 "FIRMWARE.minisig, or with --expect-sha256 @SUMS in SUMS.minisig")
      ->type_name("FILE")
      ->allow_extra_args(false)
      ->transform(NotEmpty());
  app.add_option("--signature", options.signature_path,
                 "the signature to check, instead of the one beside the signed\n"
                 "file (with --trusted-key)")
      ->type_name("FILE")
      ->transform(NotEmpty());
  app.add_option("--expect-mac", options.expected_mac,
                 "send only if the one ADDRESS's hardware address, as this computer's\n"
                 "neighbour table holds it once connected, is MAC (an address list\n"
                 "names each instrument's with mac=)")
      ->type_name("MAC")
      ->transform(ValueCheck(
          [](const std::string& text) -> std::optional<std::string> {
            // The stored value is HardwareAddressText's spelling of the parsed address, whatever
            // separator or case was typed, so later comparisons see one form.
            const auto address = ParseHardwareAddress(text);
            return address ? std::optional(HardwareAddressText(*address)) : std::nullopt;
          },
          "six pairs of hexadecimal digits separated by ':' or '-'"));
  app.add_option("--waves", waves,
                 "upgrade in waves of these sizes, each a count or a percentage\n"
                 "of the instruments to upgrade (1,10%,100%); a wave starts once\n"
                 "the one before has ended, the last takes the rest, and without\n"
                 "--max-failures a wave with a failure is the last")
      ->type_name("LIST")
      ->transform(
          TakenBy(ParseWaves, "counts from 1 or percentages from 1% to 100%, separated by commas"));
  app.add_option("--max-failures", max_failures,
                 "start no new upgrade once more than N instruments, or more than\n"
                 "P% of those to upgrade, have failed (after their retries); the\n"
                 "running ones finish, and those never started make the exit\n"
                 "status 6")
      ->type_name("N|P%")
      ->transform(TakenBy(ParseFailureLimit, "a count from 0, or a percentage from 1% to 100%"));
  app.add_option("--skip-sent", options.skip_sent,
                 "skip every instrument whose last attempt in REPORT (an earlier\n"
                 "--report) sent it this FIRMWARE, by its SHA-256, on this port;\n"
                 "REPORT may be this run's --report, read first and missing at first")
      ->type_name("REPORT")
      ->transform(NotEmpty());
  app.add_flag("--dry-run", options.dry_run,
               "check the inputs, FIRMWARE, its SHA-256, its signature and the\n"
               "reports only; connect nowhere, write nothing");
  app.add_flag("-q,--quiet", options.quiet,
               "no progress bar or progress lines; failures and summary only");
  app.set_help_flag("-h,--help", "this text");
  app.set_version_flag("-V,--version", "tolvane-cli " TOLVANE_VERSION_TEXT, "the version");

  // Only the CommandLine part, the action and text, is assigned; the options that CLI11 wrote
  // through references into command.options are left as they are.
  static_cast<CommandLine&>(command) = ParseCommandLine(app, arguments);
  // Help, version and usage errors go back as parsed, with none of the checks below.
  if (command.action != CommandLine::Action::kRun) return command;
  for (Timeout* timeout : {&options.reply_timeout, &options.stall_timeout}) {
    // Zero is a legal value for these two only (Zero::kAllowed); emptying the Timeout replaces the
    // 60-second default with no limit at all. The connect timeout refuses 0, so it never needs
    // this step.
    if (*timeout == Timeout::value_type::zero()) timeout->reset();  // 0: no limit of our own
  }
  // Dereferenced without a check because the TakenBy validator has already accepted this same
  // text.
  if (waves) options.waves = *ParseWaves(*waves);
  if (max_failures) options.max_failures = ParseFailureLimit(*max_failures);
  // The first failing check wins. With no positional argument at all, only the FIRMWARE message is
  // given, even when addresses are missing too.
  if (firmware->count() == 0) {
    command.action = CommandLine::Action::kUsageError;
    command.text = "missing FIRMWARE and ADDRESS";
  } else if (options.addresses.empty() && options.address_files.empty()) {
    command.action = CommandLine::Action::kUsageError;
    command.text = "missing ADDRESS";
  } else if (options.signature_path && options.trusted_keys.empty()) {
    command.action = CommandLine::Action::kUsageError;
    command.text = "--signature needs --trusted-key";
  } else if (options.expected_mac &&
             (options.addresses.size() != 1 || !options.address_files.empty())) {
    command.action = CommandLine::Action::kUsageError;
    command.text = "--expect-mac is for one ADDRESS alone; an address list gives each its mac=";
  }
  return command;
}

}  // namespace tolvane
