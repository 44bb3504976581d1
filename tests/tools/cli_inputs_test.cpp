// tolvane-cli's inputs that could hold an unattended run up: the report and the approval's files
// must be regular files, refused before anything is sent, in a dry run too; an address list that
// comes through a pipe is waited for only so long; and Ctrl-C while an input is awaited, or while
// the image is hashed, ends the run in order. Against tolvane-instrument on loopback.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>
#endif

#include "tests/support/temp_files.h"
#include "tests/support/tool_processes.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::CliCommand;
using testing::Instrument;
using testing::Lines;
using testing::ReadFile;
using testing::RunToEnd;
using testing::TempDir;

struct Irregular {
  std::string path;
  std::string kind;  // as the refusal says it
};

// Paths in `dir` and of the system that are no regular file, each with what the refusal calls it.
std::vector<Irregular> IrregularInputs(const TempDir& dir) {
  const std::string folder = dir.path() + "/folder";
  std::filesystem::create_directory(folder);
  std::vector<Irregular> inputs = {{folder, "a folder, not a regular file"}};
#ifdef _WIN32
  inputs.push_back({"NUL", "a device, not a regular file"});
#else
  const std::string fifo = dir.path() + "/fifo";
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  inputs.push_back({fifo, "a FIFO, not a regular file"});
  inputs.push_back({"/dev/null", "a device, not a regular file"});
  const std::string dangling = dir.path() + "/dangling";
  std::filesystem::create_symlink(dir.path() + "/nothing", dangling);
  inputs.push_back({dangling, "a symbolic link to a missing file"});
#endif
  return inputs;
}

// A report or a file of the approval that is no regular file would hold the run up, or be written
// through: each is refused with its kind, before anything is sent, and the dry run refuses
// exactly what the real run does.
TEST(CliInputs, ReportAndApprovalFilesMustBeRegularFiles) {
  TempDir dir;
  Instrument instrument({}, "127.0.0.141");
  ASSERT_TRUE(instrument.listening());
  const auto image = dir.Write("image.bin", testing::ImageBytes(1000));
  const struct {
    const char* option;
    const char* prefix;  // of the value
    const char* refusal;
  } uses[] = {
      {"--report", "", "cannot open the report "},
      {"--expect-sha256", "@", "cannot read the checksum file "},
      {"--trusted-key", "", "cannot read the trusted key "},
      {"--skip-sent", "", "cannot open the earlier report "},
  };
  for (const auto& [path, kind] : IrregularInputs(dir)) {
    for (const auto& use : uses) {
      for (const bool dry_run : {false, true}) {
        SCOPED_TRACE(std::string(use.option) + " " + path + (dry_run ? " --dry-run" : ""));
        std::vector<std::string> arguments = {
            use.option, use.prefix + path, "--port", instrument.port_text(), image, "127.0.0.141"};
        if (dry_run) arguments.insert(arguments.begin(), "--dry-run");
        const auto cli = RunToEnd(CliCommand(arguments));
        EXPECT_EQ(cli.status, 64);
        EXPECT_EQ(cli.err, "tolvane-cli: " + std::string(use.refusal) + path + ": " + kind + "\n");
        EXPECT_EQ(cli.out, "");
      }
    }
  }
  // Nothing was made through the link to nothing.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/nothing"));
  // None of the runs above reached the instrument: the first connection it sees is this one, whose
  // report goes through a symbolic link to a regular file, as it may.
  const std::string report = dir.Write("report.jsonl", "");
  std::string report_path = report;
#ifndef _WIN32
  report_path = dir.path() + "/link.jsonl";
  std::filesystem::create_symlink(report, report_path);
#endif
  EXPECT_EQ(RunToEnd(CliCommand({"--report", report_path, "--port", instrument.port_text(), image,
                                 "127.0.0.141"}))
                .status,
            0);
  EXPECT_EQ(Lines(ReadFile(report)).size(), 1u);
  const auto received = instrument.NextReport();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->number, 1u);
}

#ifndef _WIN32  // FIFOs, and signals sent from one program to another

// A FIFO that holds one writer of the test's own for as long as it lasts, so that its readers
// open it at once and wait for bytes that never come.
class UnwrittenFifo {
 public:
  explicit UnwrittenFifo(std::string path) : path_(std::move(path)) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
  }
  UnwrittenFifo(const UnwrittenFifo&) = delete;
  UnwrittenFifo& operator=(const UnwrittenFifo&) = delete;
  ~UnwrittenFifo() { ::close(fd_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// Waits until `cli` holds a descriptor of `path` whose offset is past `offset`: it has opened the
// file (an offset of 0 or more), or read into it (past 0).
bool HasOpen(ChildProcess& cli, const std::string& path, std::int64_t offset = -1) {
  const std::filesystem::path process = "/proc/" + std::to_string(cli.id());
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline && cli.Running()) {
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator(process / "fd", error)) {
      if (std::filesystem::read_symlink(fd.path(), error) != path) continue;
      std::ifstream info(process / "fdinfo" / fd.path().filename());
      std::string field;
      std::int64_t position = 0;
      if (info >> field >> position && field == "pos:" && position > offset) return true;
    }
    std::this_thread::yield();
  }
  return false;
}

// Waits until `cli` has read into the image at `path`.
bool HashingStarted(ChildProcess& cli, const std::string& path) {
  return HasOpen(cli, path, 0);
}

// The whole list is read before anything is sent; a pipe is waited for as long as bytes keep
// coming, and a list from which nothing comes for the limit (the connect time-out here) is bad
// usage, named.
TEST(CliInputs, AddressListThroughAPipeIsWaitedForWithinTheLimit) {
  TempDir dir;
  Instrument instrument({}, "127.0.0.142");
  ASSERT_TRUE(instrument.listening());
  const auto image = dir.Write("image.bin", testing::ImageBytes(1000));

  // Nobody opens the FIFO to write, or a writer holds standard input without writing.
  const std::string lonely = dir.path() + "/lonely";
  ASSERT_EQ(::mkfifo(lonely.c_str(), 0600), 0);
  const auto unopened = RunToEnd(CliCommand({"--connect-timeout", "0.5", "--addresses", lonely,
                                             "--port", instrument.port_text(), image}));
  EXPECT_EQ(unopened.status, 64);
  EXPECT_EQ(unopened.err,
            "tolvane-cli: nothing came from the address list " + lonely + " for 0.5 s\n");
  EXPECT_EQ(unopened.out, "");
  const UnwrittenFifo silent(dir.path() + "/silent");
  const auto unwritten = RunToEnd(CliCommand({"--connect-timeout", "0.5", "--addresses", "-",
                                              "--port", instrument.port_text(), image}),
                                  {.input_path = silent.path()});
  EXPECT_EQ(unwritten.status, 64);
  EXPECT_EQ(unwritten.err,
            "tolvane-cli: nothing came from the address list standard input for 0.5 s\n");

  // A writer that comes once the run waits for it: its list is the run's.
  const std::string late = dir.path() + "/late";
  ASSERT_EQ(::mkfifo(late.c_str(), 0600), 0);
  ChildProcess cli(CliCommand(
      {"--connect-timeout", "20", "--addresses", late, "--port", instrument.port_text(), image}));
  ASSERT_TRUE(HasOpen(cli, late));  // it waits for the list from here on
  {
    std::ofstream writer(late);
    writer << "# written late\n127.0.0.142\n";
  }
  EXPECT_EQ(cli.Wait(), 0) << cli.err();
  const auto report = instrument.NextReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->number, 1u);

  // The shell's process substitution, as an operator types it.
  const auto substituted =
      RunToEnd({"/bin/bash", "-c",
                "exec \"$0\" --dry-run --addresses <(printf '127.0.0.5\\n127.0.0.6\\n') \"$1\"",
                TOLVANE_CLI_PATH, image});
  EXPECT_EQ(substituted.status, 0) << substituted.err;
  EXPECT_EQ(substituted.out, "Inputs accepted for 2 instruments; dry run, nothing sent.\n");
}

class CliInterruptedInputs : public ::testing::TestWithParam<int> {};

// Ctrl-C (or SIGTERM) while the run waits for its address list: it ends at once, in order, with
// 130 and what it was doing; nothing is sent and no report is made.
TEST_P(CliInterruptedInputs, WhileTheAddressListIsAwaited) {
  TempDir dir;
  const auto image = dir.Write("image.bin", testing::ImageBytes(100));
  const std::string report = dir.path() + "/report.jsonl";
  const std::string list = dir.path() + "/list";
  ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0);
  ChildProcess cli(CliCommand(
      {"--connect-timeout", "60", "--report", report, "--addresses", list, image, "127.0.0.143"}));
  ASSERT_TRUE(HasOpen(cli, list));

  cli.Signal(GetParam());

  EXPECT_EQ(cli.Wait(10s), 130);
  EXPECT_EQ(cli.err(), "tolvane-cli: interrupted while reading the address list " + list +
                           "; nothing was sent\n");
  EXPECT_EQ(cli.out(), "");
  EXPECT_FALSE(std::filesystem::exists(report));
}

// While the image is hashed before any instrument is reached (here a large image, mostly holes,
// that the run checks against a hash): the instruments are known by then, and the summary has
// every one of them, none started.
TEST_P(CliInterruptedInputs, WhileTheImageIsHashed) {
  TempDir dir;
  const auto image = dir.Write("image.bin", "fw");
  std::filesystem::resize_file(image, std::uintmax_t{1} << 40);
  const std::string report = dir.path() + "/report.jsonl";
  ChildProcess cli(CliCommand({"--expect-sha256", std::string(64, '0'), "--report", report, image,
                               "127.0.0.144", "127.0.0.145"}));
  ASSERT_TRUE(HashingStarted(cli, image));

  cli.Signal(GetParam());

  EXPECT_EQ(cli.Wait(10s), 130);
  EXPECT_EQ(cli.err(), "tolvane-cli: interrupted while checking the firmware file " + image +
                           "; nothing was sent\n");
  const auto rows = Lines(cli.out());
  ASSERT_EQ(rows.size(), 4u) << cli.out();
  EXPECT_EQ(rows[0], "");
  EXPECT_TRUE(rows[1].starts_with("instrument ")) << rows[1];
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_TRUE(std::regex_match(rows[i], std::regex(R"(127\.0\.0\.14[45]  not started  none  +)"
                                                     R"(-  +0  +the run was interrupted)")))
        << rows[i];
  }
  EXPECT_FALSE(std::filesystem::exists(report));
}

INSTANTIATE_TEST_SUITE_P(Signals, CliInterruptedInputs, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& case_info) {
                           return std::string(sigabbrev_np(case_info.param));
                         });

#endif  // _WIN32

}  // namespace
}  // namespace tolvane
