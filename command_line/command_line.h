// What both tools' command lines share: CLI11 set up one way, the checks their option values go
// through, and usage errors told in our own words.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace CLI {
class App;
class Validator;
}  // namespace CLI

namespace tolvane {

inline constexpr int kExitUsage = 64;  // bad usage; nothing was done

// Sets `app` up as both tools use it: `usage_lines` head --help, a repeated option's last value
// wins, a flag takes no value, options start with - everywhere, and unknown arguments are left
// for ParseCommandLine to name.
void ConfigureCommandLine(CLI::App& app, std::string usage_lines);

// Option value checks, as CLI11 transforms. `parse` turns the text as given into the text CLI11
// then stores in the option's variable, or refuses it; a refusal names the value and what is
// `allowed` ("1 to 1024").
CLI::Validator ValueCheck(std::function<std::optional<std::string>(const std::string&)> parse,
                          std::string allowed);

// A whole decimal number from `lowest` to `highest` (no sign, no other base).
CLI::Validator WholeNumber(std::uint64_t lowest, std::uint64_t highest);

// Seconds, possibly with a fraction, up to `highest`; above zero unless zero is allowed. Stored as
// whole milliseconds, rounded up.
enum class Zero { kRefused, kAllowed };
CLI::Validator Seconds(double highest, Zero zero);

// Any text but the empty one.
CLI::Validator NotEmpty();

struct CommandLine {
  enum class Action { kRun, kHelp, kVersion, kUsageError };
  Action action = Action::kRun;
  std::string text;  // kHelp, kVersion: what to print; kUsageError: what is wrong
};

// Parses `arguments` (the program name left out) into the variables bound to `app`.
CommandLine ParseCommandLine(CLI::App& app, std::span<const std::string_view> arguments);

// Prints what `command` asks for when it is not a run and returns the exit status: help or the
// version on standard output (0); a usage error on standard error as "PROGRAM: ERROR" followed by
// `usage` (kExitUsage).
int AnswerCommandLine(const CommandLine& command, std::string_view program, std::string_view usage);

}  // namespace tolvane
