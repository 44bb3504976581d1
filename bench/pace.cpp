// The pace benchmark: a fleet is as fast as each of its instruments, never as its slowest; and
// what an approved image costs.
//
//   pace [--runs N] [--pair-size MIB] [--fleet N] [--fleet-size MIB] [--cpu-size MIB] [--dir DIR]
//
// A mixed pair: tolvane-cli -j 2 into a tolvane-instrument held to 8 MB/s (--rate) and a plain
// one, each on its own loopback address, N runs with each address first; the plain one's attempt
// (start to end, from the report) against its attempts alone, taken in turn with the pair's.
// A fleet: tolvane-cli --jobs N into a plain sink on N addresses, against N bare loops
// (reference_sender) started at the same time into the same sink, in turns.
// An approved image: tolvane-cli with and without --expect-sha256, user CPU time by GNU time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/images.h"
#include "bench/measure.h"
#include "bench/plain_sink.h"
#include "tests/support/child_process.h"
#include "tests/support/sha256_hex.h"
#include "tests/support/temp_files.h"
#include "tests/support/tool_processes.h"

namespace {

using tolvane::bench::Cost;
using tolvane::bench::LoadAverage;
using tolvane::bench::Measure;
using tolvane::bench::Median;
using tolvane::bench::MedianOf;
using tolvane::bench::Mib;
using tolvane::bench::PairedRatio;
using tolvane::bench::PlainSink;
using tolvane::testing::ChildProcess;

// Bound on every wait for a child process or a report.
constexpr auto kPatience = std::chrono::minutes(30);

// Ends the whole benchmark with status 1, before the cleanup at the end of main.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "pace: %s\n", what.c_str());
  std::exit(1);
}

// A report's time stamp ("2026-05-04T10:11:12.345Z", quoted) as milliseconds of its day.
long long MillisecondsOfDay(const std::string& stamp) {
  // Skips the opening quote, the ten-character date and the T, keeping hh:mm:ss.mmm; 10:11:12.345
  // gives ((10*60+11)*60+12)*1000+345 = 36672345.
  const std::string time = stamp.substr(12, 12);
  return ((std::stoll(time.substr(0, 2)) * 60 + std::stoll(time.substr(3, 2))) * 60 +
          std::stoll(time.substr(6, 2))) *
             1000 +
         std::stoll(time.substr(9, 3));
}

// One run of tolvane-cli into `addresses`; how long the attempt at `timed` took, in seconds.
double AttemptSeconds(const std::vector<std::string>& addresses, const std::string& timed,
                      std::uint16_t port, const std::string& image, const std::string& dir) {
  // One report file is reused by every call; it is removed first so that only this run's lines are
  // read.
  const std::string report = dir + "/pace-report.jsonl";
  std::filesystem::remove(report);
  // One job per address, so every address is sent to at once.
  std::vector<std::string> command = {TOLVANE_CLI_PATH,
                                      "--quiet",
                                      "--jobs",
                                      std::to_string(addresses.size()),
                                      "--report",
                                      report,
                                      "--port",
                                      std::to_string(port),
                                      image};
  command.insert(command.end(), addresses.begin(), addresses.end());
  ChildProcess cli(command);
  if (cli.Wait(kPatience) != 0) Fail("tolvane-cli failed: " + cli.err());
  for (const auto& line : tolvane::testing::Lines(tolvane::testing::ReadFile(report))) {
    // Report fields keep their JSON quotes, hence the quoted address; only the line for `timed`
    // counts, whatever its position in the command.
    if (tolvane::testing::ReportField(line, "address") != "\"" + timed + "\"") continue;
    return static_cast<double>(MillisecondsOfDay(tolvane::testing::ReportField(line, "end")) -
                               MillisecondsOfDay(tolvane::testing::ReportField(line, "start"))) /
           1000;
  }
  Fail("no report line for " + timed);
}

// Times the plain instrument's attempt alone and paired with a throttled one, in both address
// orders, to show whether a slow address holds back the other.
void MixedPair(const std::string& dir, std::uint64_t size, int runs) {
  const std::string image = dir + "/pair.bin";
  // Seed 5 here, and 6 and 7 in the other sections, so the three images differ.
  tolvane::bench::MakeImage(image, size, 5);
  const std::string slow = "127.0.2.1", plain = "127.0.2.2";
  // Both instruments share one port; only the first gets --rate 8000000, and both get --parallel
  // 4.
  auto instruments = tolvane::testing::InstrumentsOnOnePort(
      {slow, plain}, {{"--rate", "8000000", "--parallel", "4"}, {"--parallel", "4"}});
  if (instruments.size() != 2) Fail("no port for the pair");
  // One port serves both addresses, so the first instrument's port is used for every run.
  const std::uint16_t port = instruments[0]->port();

  const double load_before = LoadAverage();
  // Its time is dropped.
  AttemptSeconds({plain}, plain, port, image, dir);  // warms the page cache
  std::vector<double> alone, slow_first, plain_first;
  // Each round times the plain address alone before each pair, so `alone` gets two entries per
  // round and both orders sit next to a solo run.
  for (int round = 0; round < runs; ++round) {
    alone.push_back(AttemptSeconds({plain}, plain, port, image, dir));
    slow_first.push_back(AttemptSeconds({slow, plain}, plain, port, image, dir));
    alone.push_back(AttemptSeconds({plain}, plain, port, image, dir));
    plain_first.push_back(AttemptSeconds({plain, slow}, plain, port, image, dir));
  }
  const double load_after = LoadAverage();
  const double alone_median = Median(alone);
  std::printf("== a mixed pair: a %s image with -j 2 to an instrument at 8 MB/s and a plain one\n",
              Mib(size).c_str());
  std::printf("   (load average %.2f before, %.2f after)\n", load_before, load_after);
  std::printf("plain instrument alone: median %.3f s, slowest %.3f s (%zu runs)\n", alone_median,
              *std::max_element(alone.begin(), alone.end()), alone.size());
  for (const auto& [name, times] : {std::pair{"slow address first", &slow_first},
                                    std::pair{"plain address first", &plain_first}}) {
    // How many plain attempts stayed within 1.2 times the solo median: a solo median of 4.000 s
    // lets attempts up to 4.800 s count.
    const auto within = std::count_if(times->begin(), times->end(),
                                      [&](double t) { return t <= 1.2 * alone_median; });
    std::printf(
        "%-20s: plain attempt median %.3f s, slowest %.3f s (%.2fx alone); %ld of %zu within "
        "1.2x (goal: all)\n",
        name, Median(*times), *std::max_element(times->begin(), times->end()),
        *std::max_element(times->begin(), times->end()) / alone_median, static_cast<long>(within),
        times->size());
  }
  std::filesystem::remove(image);
}

// Times tolvane-cli with one job per address against as many reference_sender processes under one
// shell, both into the same PlainSink, alternating which goes first each round.
void Fleet(const std::string& dir, std::uint64_t size, std::size_t count, int runs) {
  const std::string image = dir + "/fleet.bin";
  tolvane::bench::MakeImage(image, size, 6);
  std::vector<std::uint32_t> addresses;
  std::vector<std::string> dotted;
  for (std::size_t i = 1; i <= count; ++i) {
    addresses.push_back(0x7F000300u + static_cast<std::uint32_t>(i));  // 127.0.3.i
    dotted.push_back("127.0.3." + std::to_string(i));
  }
  // The sink listens on every address at one port, which is the only port given to tolvane-cli and
  // to each loop.
  PlainSink sink(addresses);
  // Each connection brings the size text and then the image: 64 MiB is 67108864, eight digits, so
  // 67108872 bytes.
  const std::uint64_t expected = size + std::to_string(size).size();
  std::vector<std::string> cli = {TOLVANE_CLI_PATH,
                                  "--quiet",
                                  "--jobs",
                                  std::to_string(count),
                                  "--port",
                                  std::to_string(sink.port()),
                                  image};
  cli.insert(cli.end(), dotted.begin(), dotted.end());
  // The bare loops, one process each, started together by one shell so that one time covers them.
  std::string loops;
  for (const auto& address : dotted) {
    loops += std::string(TOLVANE_REFERENCE_SENDER_PATH) + " " + address + ":" +
             std::to_string(sink.port()) + " " + image + " & ";
  }
  // The final wait keeps the shell, and with it GNU time's measurement, running until every
  // backgrounded loop has exited.
  const std::vector<std::string> bare = {"/bin/sh", "-c", loops + "wait"};

  const double load_before = LoadAverage();
  // Its Cost is dropped, but it still checks that every address received the whole image.
  Measure(cli, sink, expected, count, dir);  // warms the page cache
  std::vector<Cost> fleet, plain;
  for (int round = 0; round < runs; ++round) {
    // Even rounds start with tolvane-cli and odd ones with the bare loops, so drift over the runs
    // falls on both alike.
    const bool cli_first = round % 2 == 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == cli_first) {
        fleet.push_back(Measure(cli, sink, expected, count, dir));
      } else {
        plain.push_back(Measure(bare, sink, expected, count, dir));
      }
    }
  }
  std::printf("\n== a fleet: a %s image to %zu plain instruments at once, medians of %d runs\n",
              Mib(size).c_str(), count, runs);
  std::printf("   (load average %.2f before, %.2f after)\n", load_before, LoadAverage());
  std::printf("%-32s %8s %7s\n", "", "wall s", "CPU s");
  std::printf("%-32s %8.3f %7.3f\n", ("tolvane-cli --jobs " + std::to_string(count)).c_str(),
              MedianOf(fleet, &Cost::wall_seconds), MedianOf(fleet, &Cost::cpu_seconds));
  std::printf("%-32s %8.3f %7.3f\n", (std::to_string(count) + " bare loops at once").c_str(),
              MedianOf(plain, &Cost::wall_seconds), MedianOf(plain, &Cost::cpu_seconds));
  // Paired by round index, which lines up because each round adds one Cost to each list.
  std::printf("the fleet's wall time: %.3fx the bare loops'\n",
              PairedRatio(fleet, plain, &Cost::wall_seconds));
  std::filesystem::remove(image);
}

// Costs tolvane-cli with and without --expect-sha256 on one image into a single-address sink,
// paired by round.
void ApprovedImage(const std::string& dir, std::uint64_t size, int runs) {
  const std::string image = dir + "/approved.bin";
  tolvane::bench::MakeImage(image, size, 7);
  // The expected digest is computed here, in this process, before any run is timed.
  const std::string sha256 = tolvane::testing::Sha256Hex(tolvane::testing::ReadFile(image));
  PlainSink sink({tolvane::bench::kLoopback});
  // One connection: the size text plus the image, as in Fleet.
  const std::uint64_t expected = size + std::to_string(size).size();
  const std::vector<std::string> plain = {
      TOLVANE_CLI_PATH, "--quiet", "--port", std::to_string(sink.port()), image, "127.0.0.1"};
  std::vector<std::string> approved = plain;
  // The option and digest go right after the program path; the rest matches `plain`.
  approved.insert(approved.begin() + 1, {"--expect-sha256", sha256});

  const double load_before = LoadAverage();
  Measure(plain, sink, expected, 1, dir);  // warms the page cache
  std::vector<Cost> without, with;
  // Always without first, then with, in every round.
  for (int round = 0; round < runs; ++round) {
    without.push_back(Measure(plain, sink, expected, 1, dir));
    with.push_back(Measure(approved, sink, expected, 1, dir));
  }
  std::printf("\n== an approved image: %s with and without --expect-sha256, medians of %d runs\n",
              Mib(size).c_str(), runs);
  std::printf("   (load average %.2f before, %.2f after)\n", load_before, LoadAverage());
  std::printf("%-28s %8s %8s %7s\n", "", "wall s", "user s", "CPU s");
  for (const auto& [name, costs] :
       {std::pair{"without --expect-sha256", &without}, std::pair{"with --expect-sha256", &with}}) {
    std::printf("%-28s %8.3f %8.3f %7.3f\n", name, MedianOf(*costs, &Cost::wall_seconds),
                MedianOf(*costs, &Cost::user_seconds), MedianOf(*costs, &Cost::cpu_seconds));
  }
  // Median of per-round ratios of user seconds, with over without; the goal is printed, not
  // checked.
  std::printf("user CPU with --expect-sha256: %.3fx without (goal <= 1.15)\n",
              PairedRatio(with, without, &Cost::user_seconds));
  std::filesystem::remove(image);
}

}  // namespace

// Parses options, makes a per-process work directory, runs the three sections in order and removes
// the directory.
int main(int argc, char** argv) {
  int runs = 10;
  std::uint64_t pair_size = 32ull << 20, fleet_size = 64ull << 20, cpu_size = 512ull << 20;
  std::size_t fleet = 20;
  std::string dir = std::filesystem::temp_directory_path().string();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Every option takes a value; an option given last without one falls through to the usage
    // message and status 64.
    const bool value = i + 1 < argc;
    if (arg == "--runs" && value) {
      // atoi gives 0 for text that is not a number, so --runs falls back to 1.
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--pair-size" && value) {
      // Sizes are given in MiB and shifted to bytes; 0 or unparsable text becomes 1 MiB.
      pair_size = std::max(1ull, std::strtoull(argv[++i], nullptr, 10)) << 20;
    } else if (arg == "--fleet" && value) {
      // A fleet has at least two addresses.
      fleet = std::max<std::size_t>(2, std::strtoull(argv[++i], nullptr, 10));
    } else if (arg == "--fleet-size" && value) {
      fleet_size = std::max(1ull, std::strtoull(argv[++i], nullptr, 10)) << 20;
    } else if (arg == "--cpu-size" && value) {
      cpu_size = std::max(1ull, std::strtoull(argv[++i], nullptr, 10)) << 20;
    } else if (arg == "--dir" && value) {
      dir = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: pace [--runs N] [--pair-size MIB] [--fleet N] [--fleet-size MIB] "
                   "[--cpu-size MIB] [--dir DIR]\n");
      return 64;
    }
  }
  // Named after this process id, so concurrent runs never share images or the report file.
  const std::string work = dir + "/tolvane-pace-" + std::to_string(::getpid());
  std::filesystem::create_directories(work);
  MixedPair(work, pair_size, runs);
  // Prints each section's figures before the next, possibly long, section starts, since stdout may
  // be fully buffered when redirected.
  std::fflush(stdout);
  Fleet(work, fleet_size, fleet, runs);
  std::fflush(stdout);
  ApprovedImage(work, cpu_size, runs);
  // Reached only when every section succeeded; Fail exits before this.
  std::filesystem::remove_all(work);
  return 0;
}
