#include "command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

namespace tolvane {
namespace {

// --help starts with our usage lines, in place of the usage line CLI11 would make.
class HelpFormatter : public CLI::Formatter {
 public:
  explicit HelpFormatter(std::string usage_lines) : usage_lines_(std::move(usage_lines)) {}

  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override {
    return usage_lines_ + "\n" + CLI::Formatter::make_help(app, std::move(name), mode);
  }
  std::string make_usage(const CLI::App*, std::string) const override { return {}; }

 private:
  std::string usage_lines_;
};

template <typename Number>
std::optional<Number> ParseNumber(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The option a CLI11 error names at its start, with or without its dashes.
const CLI::Option* NamedOption(const CLI::App& app, std::string_view message) {
  const std::string name(message.substr(0, message.find_first_of(": ")));
  const CLI::Option* option = app.get_option_no_throw(name);
  return option ? option : app.get_option_no_throw("--" + name);
}

// The arguments as CLI11 takes them: last first, and "--name=" of an option that takes a value
// split into "--name" and the empty value, which CLI11 would take from the next argument instead.
std::vector<std::string> ArgumentsForCli11(const CLI::App& app,
                                           std::span<const std::string_view> arguments) {
  std::vector<std::string> given;
  bool options_ended = false;
  for (const std::string_view argument : arguments) {
    const std::string_view name = argument.substr(0, argument.size() - 1);
    const CLI::Option* option =
        !options_ended && argument.starts_with("--") && argument.ends_with('=')
            ? app.get_option_no_throw(std::string(name))
            : nullptr;
    if (option && option->get_items_expected_min() > 0) {
      given.emplace_back(name);
      given.emplace_back();
    } else {
      given.emplace_back(argument);
    }
    options_ended = options_ended || argument == "--";
  }
  std::reverse(given.begin(), given.end());
  return given;
}

}  // namespace

void ConfigureCommandLine(CLI::App& app, std::string usage_lines) {
  app.formatter(std::make_shared<HelpFormatter>(std::move(usage_lines)));
  app.option_defaults()
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
      ->disable_flag_override();
  app.allow_extras();
  // On Windows too an option starts with '-': a path such as /data/image.bin stays an operand.
  app.allow_windows_style_options(false);
}

CLI::Validator ValueCheck(std::function<std::optional<std::string>(const std::string&)> parse,
                          std::string allowed) {
  return CLI::Validator(
      [parse = std::move(parse), allowed = std::move(allowed)](std::string& text) -> std::string {
        auto stored = parse(text);
        // CLI11 puts the option's name and ": " before this; ParseCommandLine adds the rest.
        if (!stored) return "'" + text + "' (allowed: " + allowed + ")";
        text = std::move(*stored);
        return {};
      },
      "");
}

CLI::Validator WholeNumber(std::uint64_t lowest, std::uint64_t highest) {
  return ValueCheck(
      [=](const std::string& text) -> std::optional<std::string> {
        const auto value = ParseNumber<std::uint64_t>(text);
        if (!value || *value < lowest || *value > highest) return std::nullopt;
        return std::to_string(*value);
      },
      std::to_string(lowest) + " to " + std::to_string(highest));
}

CLI::Validator Seconds(double highest, Zero zero) {
  return ValueCheck(
      [=](const std::string& text) -> std::optional<std::string> {
        const auto seconds = ParseNumber<double>(text);
        if (!seconds) return std::nullopt;
        const bool positive = zero == Zero::kAllowed ? *seconds >= 0 : *seconds > 0;
        if (!(positive && *seconds <= highest)) return std::nullopt;
        return std::to_string(static_cast<std::int64_t>(std::ceil(*seconds * 1000)));
      },
      (zero == Zero::kAllowed ? "0 to " : "above 0, up to ") +
          std::to_string(static_cast<std::int64_t>(highest)) + " seconds");
}

CLI::Validator NotEmpty() {
  return ValueCheck(
      [](const std::string& text) -> std::optional<std::string> {
        if (text.empty()) return std::nullopt;
        return text;
      },
      "any text but an empty one");
}

CommandLine ParseCommandLine(CLI::App& app, std::span<const std::string_view> arguments) {
  using Action = CommandLine::Action;
  std::vector<std::string> reversed = ArgumentsForCli11(app, arguments);
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return {Action::kHelp, app.help()};
  } catch (const CLI::CallForVersion& version) {
    return {Action::kVersion, std::string(version.what()) + "\n"};
  } catch (const CLI::ValidationError& error) {
    return {Action::kUsageError, "bad value for " + std::string(error.what())};
  } catch (const CLI::ArgumentMismatch& error) {
    // A flag given a value, or an option given none (a repeated option is no mismatch here).
    const CLI::Option* option = NamedOption(app, error.what());
    if (!option) return {Action::kUsageError, error.what()};
    const bool flag = option->get_items_expected_max() == 0;
    return {Action::kUsageError,
            "option " + option->get_name() + (flag ? " takes no value" : " needs a value")};
  } catch (const CLI::ParseError& error) {
    return {Action::kUsageError, error.what()};
  }
  for (const std::string& extra : app.remaining()) {
    if (extra == "--") continue;  // the end of the options, which CLI11 keeps among the extras
    if (extra.size() > 1 && extra[0] == '-') {
      return {Action::kUsageError, "unknown option " + extra.substr(0, extra.find('='))};
    }
    return {Action::kUsageError, "unexpected argument '" + extra + "'"};
  }
  return {};
}

int AnswerCommandLine(const CommandLine& command, std::string_view program,
                      std::string_view usage) {
  if (command.action == CommandLine::Action::kUsageError) {
    const std::string message =
        std::string(program) + ": " + command.text + "\n" + std::string(usage);
    std::fputs(message.c_str(), stderr);
    return kExitUsage;
  }
  std::fputs(command.text.c_str(), stdout);
  return 0;
}

}  // namespace tolvane
