// Both tools' command lines: every usage error in one table, --help and the forms an option may
// take. Real processes, on Linux and under Wine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_files.h"
#include "tests/support/tool_processes.h"

namespace tolvane {
namespace {

using testing::RunToEnd;

// Picks which binary a row runs and which usage text must follow its error line.
enum class Tool { kCli, kInstrument };

// One usage error: the arguments that follow the program path, the exit status expected and the
// exact first line of standard error.
struct Misuse {
  Tool tool;
  std::vector<std::string> arguments;
  int status;
  std::string error;  // the first line on standard error; the usage lines follow it
};

// Found by googletest through argument-dependent lookup, it names a failing row by its tool and
// arguments, each in single quotes so that an empty argument shows as ''.
void PrintTo(const Misuse& c, std::ostream* out) {
  *out << (c.tool == Tool::kCli ? "tolvane-cli" : "tolvane-instrument");
  for (const auto& argument : c.arguments) *out << " '" << argument << "'";
}

// The lines that must follow the error line on standard error byte for byte, closing newline
// included; changing the tool's usage text means changing this string too.
constexpr char kCliUsage[] =
    "Usage: tolvane-cli [options] FIRMWARE ADDRESS [ADDRESS...]\n"
    "       tolvane-cli [options] --addresses FILE FIRMWARE [ADDRESS...]\n"
    "Try 'tolvane-cli --help' for more.\n";
// The same for the instrument; its second line is indented so that it aligns under the first
// line's options.
constexpr char kInstrumentUsage[] =
    "Usage: tolvane-instrument [--listen ADDR] [--port N] [--save DIR] [--log FILE] [--count N]\n"
    "                          [--parallel N] [time-outs] [fault options]\n"
    "Try 'tolvane-instrument --help' for more.\n";

// Pasted after a space by string-literal concatenation into each --waves row, so every such row
// names its value and then this one shared list; both macros are undefined again right after the
// table.
#define WAVES_ALLOWED "(allowed: counts from 1 or percentages from 1% to 100%, separated by commas)"
// The shared tail for --max-failures rows; unlike the waves text it allows 0 as a count, while a
// percentage still starts at 1%.
#define FAILURES_ALLOWED "(allowed: a count from 0, or a percentage from 1% to 100%)"

// A usage error names what is wrong in our own words, then shows the usage lines and a hint to
// --help, all on standard error, and exits with 64 before anything is done: the image named here
// does not even exist.
const Misuse kMisuses[] = {
    {Tool::kCli, {}, 64, "tolvane-cli: missing FIRMWARE and ADDRESS"},
    {Tool::kCli, {"image.bin"}, 64, "tolvane-cli: missing ADDRESS"},
    {Tool::kCli, {"--dry-run", "image.bin"}, 64, "tolvane-cli: missing ADDRESS"},
    {Tool::kCli,
     {"--bogus=1", "image.bin", "127.0.0.1"},
     64,
     "tolvane-cli: unknown option --bogus"},
    {Tool::kCli, {"--bogus", "image.bin", "127.0.0.1"}, 64, "tolvane-cli: unknown option --bogus"},
    {Tool::kCli,
     {"-p", "0", "image.bin", "127.0.0.1"},
     64,
     "tolvane-cli: bad value for --port: '0' (allowed: 1 to 65535)"},
    {Tool::kCli,
     {"--port", "0", "image.bin", "127.0.0.1"},
     64,
     "tolvane-cli: bad value for --port: '0' (allowed: 1 to 65535)"},
    {Tool::kCli,
     {"--port", "65536", "image.bin", "127.0.0.1"},
     64,
     "tolvane-cli: bad value for --port: '65536' (allowed: 1 to 65535)"},
    {Tool::kCli,
     {"--port", "70000", "image.bin", "127.0.0.1"},
     64,
     "tolvane-cli: bad value for --port: '70000' (allowed: 1 to 65535)"},
    {Tool::kCli,
     {"image.bin", "127.0.0.1", "--port"},
     64,
     "tolvane-cli: option --port needs a value"},
    {Tool::kCli,
     {"-j", "1025", "image.bin", "127.0.0.1"},
     64,
     "tolvane-cli: bad value for --jobs: '1025' (allowed: 1 to 1024)"},
    {Tool::kCli,
     {"--jobs", "0", "image.bin", "127.0.0.1"},
     64,
     "tolvane-cli: bad value for --jobs: '0' (allowed: 1 to 1024)"},
    {Tool::kCli,
     {"--retries", "1001", "image.bin", "127.0.0.1"},
     64,
     "tolvane-cli: bad value for --retries: '1001' (allowed: 0 to 1000)"},
    {Tool::kCli,
     {"--retries", "-1", "image.bin", "127.0.0.1"},
     64,
     "tolvane-cli: bad value for --retries: '-1' (allowed: 0 to 1000)"},
    {Tool::kCli,
     {"--retries", "many", "image.bin", "127.0.0.1"},
     64,
     "tolvane-cli: bad value for --retries: 'many' (allowed: 0 to 1000)"},
    {Tool::kCli,
     {"--connect-timeout", "604801", "image.bin", "127.0.0.1"},
     64,
     "tolvane-cli: bad value for --connect-timeout: '604801' (allowed: above 0, up to 604800 "
     "seconds)"},
    {Tool::kCli,
     {"--connect-timeout", "soon", "image.bin", "127.0.0.1"},
     64,
     "tolvane-cli: bad value for --connect-timeout: 'soon' (allowed: above 0, up to 604800 "
     "seconds)"},
    {Tool::kCli,
     {"--reply-timeout", "-1", "image.bin", "127.0.0.1"},
     64,
     "tolvane-cli: bad value for --reply-timeout: '-1' (allowed: 0 to 604800 seconds)"},
    {Tool::kCli,
     {"--stall-timeout", "soon", "image.bin", "127.0.0.1"},
     64,
     "tolvane-cli: bad value for --stall-timeout: 'soon' (allowed: 0 to 604800 seconds)"},
    {Tool::kCli,
     {"--retry-delay", "604801", "image.bin", "127.0.0.1"},
     64,
     "tolvane-cli: bad value for --retry-delay: '604801' (allowed: 0 to 604800 seconds)"},
    {Tool::kCli,
     {"--retry-delay", "-0.5", "image.bin", "127.0.0.1"},
     64,
     "tolvane-cli: bad value for --retry-delay: '-0.5' (allowed: 0 to 604800 seconds)"},
    {Tool::kCli,
     {"--retry-delay", "soon", "image.bin", "127.0.0.1"},
     64,
     "tolvane-cli: bad value for --retry-delay: 'soon' (allowed: 0 to 604800 seconds)"},
    {Tool::kCli,
     {"image.bin", "127.0.0.1", "--report"},
     64,
     "tolvane-cli: option --report needs a value"},
    {Tool::kCli,
     {"--report=", "image.bin", "127.0.0.1", "127.0.0.2"},
     64,
     "tolvane-cli: bad value for --report: '' (allowed: any text but an empty one)"},
    {Tool::kCli,
     {"--report", "", "image.bin", "127.0.0.1"},
     64,
     "tolvane-cli: bad value for --report: '' (allowed: any text but an empty one)"},
    {Tool::kCli,
     {"--addresses", "", "image.bin"},
     64,
     "tolvane-cli: bad value for --addresses: '' (allowed: any text but an empty one)"},
    {Tool::kCli, {"image.bin", "--addresses"}, 64, "tolvane-cli: option --addresses needs a value"},
    {Tool::kCli,
     {"--dry-run=yes", "image.bin", "127.0.0.1"},
     64,
     "tolvane-cli: option --dry-run takes no value"},
    {Tool::kCli,
     {"--quiet=yes", "image.bin", "127.0.0.1"},
     64,
     "tolvane-cli: option --quiet takes no value"},
    // A wave of none, of more than all, an empty one, a negative one.
    {Tool::kCli,
     {"--waves", "0", "image.bin", "127.0.0.1"},
     64,
     "tolvane-cli: bad value for --waves: '0' " WAVES_ALLOWED},
    {Tool::kCli,
     {"--waves", "1,0%,100%", "image.bin", "127.0.0.1"},
     64,
     "tolvane-cli: bad value for --waves: '1,0%,100%' " WAVES_ALLOWED},
    {Tool::kCli,
     {"--waves", "1,150%", "image.bin", "127.0.0.1"},
     64,
     "tolvane-cli: bad value for --waves: '1,150%' " WAVES_ALLOWED},
    {Tool::kCli,
     {"--waves", "1,,2", "image.bin", "127.0.0.1"},
     64,
     "tolvane-cli: bad value for --waves: '1,,2' " WAVES_ALLOWED},
    {Tool::kCli,
     {"--waves", "1,", "image.bin", "127.0.0.1"},
     64,
     "tolvane-cli: bad value for --waves: '1,' " WAVES_ALLOWED},
    {Tool::kCli,
     {"--waves=", "image.bin", "127.0.0.1"},
     64,
     "tolvane-cli: bad value for --waves: '' " WAVES_ALLOWED},
    {Tool::kCli,
     {"--waves", "-1", "image.bin", "127.0.0.1"},
     64,
     "tolvane-cli: bad value for --waves: '-1' " WAVES_ALLOWED},
    {Tool::kCli,
     {"--waves", "10%%", "image.bin", "127.0.0.1"},
     64,
     "tolvane-cli: bad value for --waves: '10%%' " WAVES_ALLOWED},
    {Tool::kCli,
     {"--waves", "1, 2", "image.bin", "127.0.0.1"},
     64,
     "tolvane-cli: bad value for --waves: '1, 2' " WAVES_ALLOWED},
    {Tool::kCli,
     {"--max-failures", "-1", "image.bin", "127.0.0.1"},
     64,
     "tolvane-cli: bad value for --max-failures: '-1' " FAILURES_ALLOWED},
    {Tool::kCli,
     {"--max-failures", "0%", "image.bin", "127.0.0.1"},
     64,
     "tolvane-cli: bad value for --max-failures: '0%' " FAILURES_ALLOWED},
    {Tool::kCli,
     {"--max-failures", "101%", "image.bin", "127.0.0.1"},
     64,
     "tolvane-cli: bad value for --max-failures: '101%' " FAILURES_ALLOWED},
    {Tool::kCli,
     {"--max-failures", "1,2", "image.bin", "127.0.0.1"},
     64,
     "tolvane-cli: bad value for --max-failures: '1,2' " FAILURES_ALLOWED},
    {Tool::kCli,
     {"--max-failures", "some", "image.bin", "127.0.0.1"},
     64,
     "tolvane-cli: bad value for --max-failures: 'some' " FAILURES_ALLOWED},
    {Tool::kCli,
     {"--skip-sent=", "image.bin", "127.0.0.1"},
     64,
     "tolvane-cli: bad value for --skip-sent: '' (allowed: any text but an empty one)"},
    {Tool::kCli,
     {"image.bin", "127.0.0.1", "--skip-sent"},
     64,
     "tolvane-cli: option --skip-sent needs a value"},
    {Tool::kInstrument,
     {"--count", "0"},
     64,
     "tolvane-instrument: bad value for --count: '0' (allowed: 1 to 18446744073709551615)"},
    {Tool::kInstrument,
     {"--rate", "0"},
     64,
     "tolvane-instrument: bad value for --rate: '0' (allowed: 1 to 18446744073709551615)"},
    {Tool::kInstrument,
     {"--port", "65536"},
     64,
     "tolvane-instrument: bad value for --port: '65536' (allowed: 0 to 65535)"},
    {Tool::kInstrument,
     {"--port", "x"},
     64,
     "tolvane-instrument: bad value for --port: 'x' (allowed: 0 to 65535)"},
    {Tool::kInstrument,
     {"--stall-after", "-1"},
     64,
     "tolvane-instrument: bad value for --stall-after: '-1' (allowed: 0 to "
     "18446744073709551615)"},
    {Tool::kInstrument,
     {"--listen", "127.0.0.256"},
     64,
     "tolvane-instrument: bad value for --listen: '127.0.0.256' (allowed: a dotted IPv4 "
     "address)"},
    {Tool::kInstrument,
     {"--listen", "1.2.3"},
     64,
     "tolvane-instrument: bad value for --listen: '1.2.3' (allowed: a dotted IPv4 address)"},
    {Tool::kInstrument,
     {"--idle-timeout", "1000001"},
     64,
     "tolvane-instrument: bad value for --idle-timeout: '1000001' (allowed: 0 to 1000000 "
     "seconds)"},
    {Tool::kInstrument,
     {"--parallel", "257"},
     64,
     "tolvane-instrument: bad value for --parallel: '257' (allowed: 1 to 256)"},
    {Tool::kInstrument,
     {"--reply", "READY\\q"},
     64,
     "tolvane-instrument: bad value for --reply: 'READY\\q' (allowed: text with the escapes \\0 "
     "\\r \\n \\t \\\\ \\xHH)"},
    {Tool::kInstrument,
     {"--port", "0", "extra"},
     64,
     "tolvane-instrument: unexpected argument 'extra'"},
    {Tool::kInstrument, {"extra"}, 64, "tolvane-instrument: unexpected argument 'extra'"},
    {Tool::kInstrument,
     {"--port", "0", "--bogus"},
     64,
     "tolvane-instrument: unknown option --bogus"},
    {Tool::kInstrument,
     {"--port", "0", "--close=1"},
     64,
     "tolvane-instrument: option --close takes no value"},
    {Tool::kInstrument, {"--save"}, 64, "tolvane-instrument: option --save needs a value"},
    {Tool::kInstrument,
     {"--port", "0", "--silent", "--reply", "READY"},
     64,
     "tolvane-instrument: --reply, --silent and --close exclude each other"},
    {Tool::kInstrument,
     {"--silent", "--close"},
     64,
     "tolvane-instrument: --reply, --silent and --close exclude each other"},
    {Tool::kInstrument,
     {"--port", "0", "--reset-after", "1", "--stall-after", "2"},
     64,
     "tolvane-instrument: --reset-after, --stall-after and --close-after exclude each other"},
    {Tool::kInstrument,
     {"--reset-after", "1", "--stall-after", "1"},
     64,
     "tolvane-instrument: --reset-after, --stall-after and --close-after exclude each other"},
};

#undef WAVES_ALLOWED
#undef FAILURES_ALLOWED

// The fixture carries no state of its own and exists only so that TEST_P can take a Misuse row as
// its parameter.
class ToolUsage : public ::testing::TestWithParam<Misuse> {};

TEST_P(ToolUsage, ErrorNamesWhatIsWrong) {
  const Misuse& c = GetParam();
  std::vector<std::string> argv = c.arguments;
  // The program path comes first, from a build-time macro chosen by the row's tool, so argv is
  // exactly what a shell would pass it.
  argv.insert(argv.begin(), c.tool == Tool::kCli ? TOLVANE_CLI_PATH : TOLVANE_INSTRUMENT_PATH);
  // Runs the tool as a real process until it exits, then hands back its exit status and everything
  // it wrote to standard output and standard error.
  const auto run = RunToEnd(argv);
  // Each row in the table expects 64, so a usage error must never end with any other status.
  EXPECT_EQ(run.status, c.status);
  // Standard error must hold the error line, a newline and the usage lines, and nothing else: any
  // further message, even a warning, fails the row.
  EXPECT_EQ(run.err, c.error + "\n" + (c.tool == Tool::kCli ? kCliUsage : kInstrumentUsage));
  // A usage error writes nothing to standard output, so a script reading that output sees no
  // partial result.
  EXPECT_EQ(run.out, "");
}

// Each row of kMisuses becomes one test; rows are named by their index, and PrintTo shows the
// command itself in failure output.
INSTANTIATE_TEST_SUITE_P(BothTools, ToolUsage, ::testing::ValuesIn(kMisuses));

// Help starts with the usage lines and ends with the exit statuses. An option's value may follow
// '=' or be attached to a short option, the last of a repeated option counts, and "--" ends the
// options.
TEST(ToolHelp, HelpAndTheFormsOfOptions) {
  // Help is asked of the command line alone and must succeed with status 0, printing to standard
  // output, not standard error.
  const auto help = RunToEnd(testing::CliCommand({"--help"}));
  EXPECT_EQ(help.status, 0);
  // Help opens with the same two usage lines as kCliUsage but follows them with a blank line and
  // the tool's description instead of the hint to --help.
  EXPECT_TRUE(
      help.out.starts_with("Usage: tolvane-cli [options] FIRMWARE ADDRESS [ADDRESS...]\n"
                           "       tolvane-cli [options] --addresses FILE FIRMWARE [ADDRESS...]\n\n"
                           "Loads the firmware image FIRMWARE into the TQX318 instrument at each "
                           "dotted IPv4 ADDRESS,\n"))
      << help.out;
  // The exit-status table must close the help text exactly, so any change to a status or its
  // wording needs this string changed with it.
  EXPECT_TRUE(help.out.ends_with(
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
      "  130 interrupted (Ctrl-C, SIGTERM or SIGHUP): running upgrades were cut short\n"))
      << help.out;
  // The instrument takes both the short and the long form; each const char* in the list builds a
  // std::string for the loop variable.
  for (const std::string flag : {"--help", "-h"}) {
    const auto instrument_help = RunToEnd({TOLVANE_INSTRUMENT_PATH, flag});
    EXPECT_EQ(instrument_help.status, 0);
    EXPECT_TRUE(instrument_help.out.starts_with(
        "Usage: tolvane-instrument [--listen ADDR] [--port N] [--save DIR] [--log FILE] [--count "
        "N]\n"))
        << instrument_help.out;
    // The instrument's help ends with its exit statuses, wrapped at the word "for".
    EXPECT_TRUE(
        instrument_help.out.ends_with("1 when it cannot listen or save, or cannot open or "
                                      "write the log, 64 for\nbad usage.\n"))
        << instrument_help.out;
  }

  // A two-byte image is enough, because every run below is a dry run and never connects to
  // 127.0.0.1.
  testing::TempDir dir;
  const auto path = dir.Write("image.bin", "fw");
  // One form per row: a value after '=' and one attached to -j, the same option given twice with
  // two in-range values, "--" before the file, zero and fractional seconds, and --waves and
  // --max-failures written both ways.
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"--dry-run", "--port=7001", "-j2", path, "127.0.0.1"},
           {"--dry-run", "--jobs", "3", "--jobs", "2", path, "127.0.0.1"},
           {"-q", "--dry-run", "--", path, "127.0.0.1"},
           {"--dry-run", "--retry-delay=0", "--reply-timeout", "0.001", path, "127.0.0.1"},
           {"--dry-run", "--waves=1,10%,100%", "--max-failures", "0", path, "127.0.0.1"},
           {"--dry-run", "--waves", "100%", "--max-failures=100%", path, "127.0.0.1"},
       }) {
    const auto run = RunToEnd(testing::CliCommand(arguments));
    // On failure the message shows the row's arguments and whatever the tool wrote to standard
    // error.
    EXPECT_EQ(run.status, 0) << ::testing::PrintToString(arguments) << run.err;
    // The dry-run notice on standard output shows that the run got past option parsing and the
    // input checks, not merely that it exited with 0.
    EXPECT_NE(run.out.find("dry run, nothing sent"), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace tolvane
