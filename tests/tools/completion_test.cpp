// The bash completion files as bash uses them: each is sourced into a real bash, which is then
// asked for the completions of a command line typed so far; and what Tab makes of a line typed into
// an interactive bash on a terminal.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/temp_files.h"
#include "tests/support/tool_processes.h"

namespace tolvane {
namespace {

using testing::ChildProcess;
using testing::RunToEnd;

// Sources the completion for `program` in `dir`, finds the function that `complete -p` names for
// it and calls it as bash would for `words` (the last one the word being completed); prints the
// offered words sorted, one a line.
constexpr char kAskBash[] = R"(
cd "$1" || exit 2
source "$2" || exit 3
registered=$(complete -p "$3") || exit 4
function=${registered##*-F }
function=${function%% *}
COMP_WORDS=("$3" "${@:4}")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
"$function" || exit 5
printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
)";

struct Completion {
  std::string program;
  std::vector<std::string> words;
  std::string offered;
};

void PrintTo(const Completion& c, std::ostream* out) {
  *out << c.program;
  for (const auto& word : c.words) *out << " '" << word << "'";
}

class BashCompletion : public ::testing::TestWithParam<Completion> {};

TEST_P(BashCompletion, OffersTheWordsThatFit) {
  const Completion& c = GetParam();
  const testing::TempDir dir;
  dir.Write("image one.bin", "fw");
  dir.Write("list.txt", "127.0.0.2\n");
  std::filesystem::create_directory(dir.path() + "/saved");
  std::vector<std::string> command{
      "bash",   "--norc", "--noprofile", "-c",
      kAskBash, "bash",   dir.path(),    TOLVANE_SHARE_DIR "/" + c.program + ".bash",
      c.program};
  command.insert(command.end(), c.words.begin(), c.words.end());
  const auto bash = RunToEnd(command);
  EXPECT_EQ(bash.status, 0) << bash.err;
  EXPECT_EQ(bash.err, "");
  EXPECT_EQ(bash.out, c.offered);
}

INSTANTIATE_TEST_SUITE_P(
    BothTools, BashCompletion,
    ::testing::Values(
        Completion{
            "tolvane-cli", {"--re"}, "--reply-timeout\n--report\n--retries\n--retry-delay\n"},
        Completion{"tolvane-cli",
                   {"-"},
                   "--addresses\n--connect-timeout\n--dry-run\n--expect-mac\n--expect-sha256\n"
                   "--help\n--jobs\n--max-failures\n--port\n--quiet\n"
                   "--reply-timeout\n--report\n--retries\n--retry-delay\n--signature\n"
                   "--skip-sent\n--stall-timeout\n--trusted-key\n--version\n--waves\n-V\n-h\n-j\n"
                   "-p\n-q\n"},
        Completion{"tolvane-cli", {"--report", "im"}, "image one.bin\n"},
        Completion{"tolvane-cli", {"--trusted-key", "l"}, "list.txt\n"},
        Completion{"tolvane-cli", {"--signature", "im"}, "image one.bin\n"},
        Completion{"tolvane-cli", {"--expect-mac", ""}, "\n"},  // a hardware address
        Completion{"tolvane-cli", {"--skip-sent", "l"}, "list.txt\n"},
        Completion{"tolvane-cli", {"--waves", ""}, "\n"},  // sizes: nothing to offer
        Completion{"tolvane-cli", {"--max-failures", ""}, "\n"},
        Completion{"tolvane-cli", {"--addresses", ""}, "image one.bin\nlist.txt\nsaved\n"},
        Completion{"tolvane-cli", {"--quiet", "l"}, "list.txt\n"},  // the image
        Completion{"tolvane-cli", {"--jobs", ""}, "\n"},            // a number: nothing to offer
        Completion{"tolvane-cli", {"--retry-delay", ""}, "\n"},
        Completion{"tolvane-instrument", {"--re"}, "--reply\n--request-timeout\n--reset-after\n"},
        Completion{"tolvane-instrument",
                   {"-"},
                   "--close\n--close-after\n--connection-timeout\n--count\n--help\n--idle-timeout\n"
                   "--listen\n"
                   "--log\n--parallel\n--port\n--rate\n--reply\n--request-timeout\n"
                   "--reset-after\n--save\n--silent\n--stall-after\n--version\n-V\n-h\n"},
        Completion{"tolvane-instrument", {"--save", ""}, "saved\n"},
        Completion{"tolvane-instrument", {"--log", "l"}, "list.txt\n"},
        Completion{"tolvane-instrument", {"--stall-after", ""}, "\n"},
        Completion{"tolvane-cli", {"--expect-sha256", "@l"}, "@list.txt\n"}));

// The lines the terminal shows up to the line `last`, without their line ends; none when `last`
// does not come.
std::optional<std::vector<std::string>> LinesUntil(ChildProcess& bash, std::string_view last) {
  std::vector<std::string> lines;
  while (auto line = bash.ReadLine()) {
    if (line->ends_with('\r')) line->pop_back();
    if (*line == last) return lines;
    lines.push_back(std::move(*line));
  }
  return std::nullopt;
}

// Bash breaks words at '=' and '@', yet replaces the word typed from its '@' on: Tab keeps
// "@FILE" whole after both spellings of --expect-sha256. The command is a stand-in of that name,
// which prints the words it gets as the shell made them of the completed line.
TEST(InteractiveBash, TabKeepsTheAtOfAFileOfHashes) {
  const testing::TempDir dir;
  dir.Write("S5SUMS", "");
  std::filesystem::create_directory(dir.path() + "/saved");
  ChildProcess bash({"env", "TERM=dumb", "INPUTRC=/dev/null", "HISTFILE=/dev/null", "bash",
                     "--norc", "--noprofile", "-i"},
                    {.terminal = true});
  bash.Type("cd '" + dir.path() +
            "' && source '" TOLVANE_SHARE_DIR
            "/tolvane-cli.bash' && tolvane-cli() { printf '<%s>\\n' \"$@\"; } && echo ready\n");
  ASSERT_TRUE(LinesUntil(bash, "ready")) << bash.err();

  const std::pair<std::string, std::string> cases[] = {
      {"--expect-sha256 @S5", "<--expect-sha256>\n<@S5SUMS>\n"},
      {"--expect-sha256=@S5", "<--expect-sha256=@S5SUMS>\n"},
      {"--expect-sha256 @sa", "<--expect-sha256>\n<@saved/>\n"},
      {"--expect-sha256=@sa", "<--expect-sha256=@saved/>\n"},
  };
  for (const auto& [typed, words] : cases) {
    SCOPED_TRACE(typed);
    bash.Type("tolvane-cli " + typed + "\t\necho done\n");
    const auto lines = LinesUntil(bash, "done");
    ASSERT_TRUE(lines) << bash.err();
    std::string got;
    for (const auto& line : *lines) {
      if (line.starts_with('<')) got += line + "\n";
    }
    EXPECT_EQ(got, words);
  }
  bash.Type("exit\n");
  EXPECT_EQ(bash.Wait(), 0) << bash.err();
}

}  // namespace
}  // namespace tolvane
