// The manual pages and bash completion name exactly the options that --help names.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "tests/support/temp_files.h"
#include "tests/support/tool_processes.h"

namespace tolvane {
namespace {

using testing::ReadFile;
using testing::RunToEnd;

// Every -x and --long-name in `text`; troff writes each dash as \-.
std::set<std::string> Options(std::string text) {
  text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
  std::set<std::string> options;
  const std::regex option(R"((^|[\s,\[('"|])(--[a-z][a-z-]*[a-z]|-[a-zA-Z])\b)");
  for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) {
    options.insert((*it)[2]);
  }
  return options;
}

TEST(ManualPages, NameTheOptionsOfTheHelpText) {
  struct Tool {
    std::string program, name;
  };
  const Tool tools[] = {{TOLVANE_CLI_PATH, "tolvane-cli"},
                        {TOLVANE_INSTRUMENT_PATH, "tolvane-instrument"}};
  for (const auto& tool : tools) {
    SCOPED_TRACE(tool.name);
    const auto help = RunToEnd({tool.program, "--help"});
    ASSERT_EQ(help.status, 0);
    const auto options = Options(help.out);
    EXPECT_TRUE(options.contains("--help") && options.contains("--port")) << help.out;
    const std::string share = TOLVANE_SHARE_DIR "/" + tool.name;
    EXPECT_EQ(Options(ReadFile(share + ".1.in")), options) << "manual page";
    // The completion offers the words of its `options` list.
    std::smatch offered;
    const std::string completion = ReadFile(share + ".bash");
    ASSERT_TRUE(std::regex_search(completion, offered, std::regex(R"re(options="([^"]*)")re")));
    EXPECT_EQ(Options(offered[1]), options) << "bash completion";
  }
}

// The completion loads in bash and completes the words that follow an option as they come from
// the command line: '@' breaks words for bash, so "@FILE" may come in two, and is offered whole.
TEST(ManualPages, CompletionOffersWhatEachOptionTakes) {
  const testing::TempDir dir;
  dir.Write("SHA256SUMS", "");
  const std::pair<std::string, std::string> cases[] = {
      {"--expect-sha256 @ SHA", "@SHA256SUMS"},
      {"--expect-sha256 @SHA", "@SHA256SUMS"},
      {"--expect-sha256 ''", ""},
      {"--report SHA", "SHA256SUMS"},
      {"--jobs ''", ""},
      {"--expect-s", "--expect-sha256"},
  };
  for (const auto& [words, offered] : cases) {
    SCOPED_TRACE(words);
    const auto bash = RunToEnd({"/bin/bash", "-c",
                                "cd \"$1\" && source \"$2\" && COMP_WORDS=(tolvane-cli " + words +
                                    ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _tolvane_cli && "
                                    "echo \"${COMPREPLY[*]}\"",
                                "bash", dir.path(), TOLVANE_SHARE_DIR "/tolvane-cli.bash"});
    EXPECT_EQ(bash.err, "");
    EXPECT_EQ(bash.out, offered + "\n");
  }
}

TEST(ManualPages, TheWindowTakesNoOptions) {
  const std::string page = ReadFile(TOLVANE_SHARE_DIR "/Tolvane.1.in");
  EXPECT_NE(page.find(".SH OPTIONS\nNone"), std::string::npos);
  EXPECT_EQ(Options(page), std::set<std::string>{});
}

}  // namespace
}  // namespace tolvane
