// The transfer benchmark: how fast tolvane-cli hands an image to the network, and what it costs,
// against the least a sender of the protocol does, all on loopback in one run.
//
//   transfer [--runs N] [--size MIB] [--fleet N] [--fleet-size MIB] [--dir DIR]
//
// One instrument: the bare loop (reference_sender: read 4096, send 4096), the same loop with the
// image's SHA-256 taken inline, and tolvane-cli, each a process of its own sending one image into
// a plain sink, timed from its start until the sink has every byte and the sender has ended;
// rounds interleaved after a warm-up. CPU time and maximum RSS come from GNU time. tolvane-cli's
// maximum RSS is taken for a small image too, to show that it does not grow with the image.
// A fleet: tolvane-cli --jobs N into N sinks on N loopback addresses, against the same image into
// one.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/images.h"
#include "bench/plain_sink.h"
#include "tests/support/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using tolvane::bench::PlainSink;
using tolvane::testing::ChildProcess;

constexpr auto kPatience = std::chrono::minutes(30);

struct Cost {
  double wall_seconds = 0, cpu_seconds = 0;
  long max_rss_kib = 0;
};

// Runs `argv` under GNU time and waits until it has ended and `sink` has counted `bytes` from each
// of `connections` connections. Any other outcome ends the benchmark: a figure of a broken run is
// no figure.
Cost Measure(const std::vector<std::string>& argv, PlainSink& sink, std::uint64_t bytes,
             std::size_t connections, const std::string& dir) {
  const std::string figures = dir + "/time.out";
  std::vector<std::string> timed = {"/usr/bin/time", "-f", "%U %S %M", "-o", figures};
  timed.insert(timed.end(), argv.begin(), argv.end());
  const auto started = Clock::now();
  ChildProcess child(timed);
  for (std::size_t i = 0; i < connections; ++i) {
    if (const std::uint64_t total = sink.NextTotal(); total != bytes) {
      std::fprintf(stderr, "transfer: %s delivered %llu of %llu bytes\n", argv[0].c_str(),
                   static_cast<unsigned long long>(total), static_cast<unsigned long long>(bytes));
      std::exit(1);
    }
  }
  const int status = child.Wait(kPatience);
  Cost cost;
  cost.wall_seconds = std::chrono::duration<double>(Clock::now() - started).count();
  double user = 0, system = 0;
  std::ifstream(figures) >> user >> system >> cost.max_rss_kib;
  cost.cpu_seconds = user + system;
  if (status != 0) {
    std::fprintf(stderr, "transfer: %s ended with status %d\n%s", argv[0].c_str(), status,
                 child.err().c_str());
    std::exit(1);
  }
  return cost;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The median over rounds of a figure of `of` divided by that of `to` in the same round: runs next
// to each other saw the same machine, so this holds better than a ratio of medians.
double PairedRatio(const std::vector<Cost>& of, const std::vector<Cost>& to, double Cost::*figure) {
  std::vector<double> ratios;
  for (std::size_t round = 0; round < of.size(); ++round) {
    ratios.push_back(of[round].*figure / to[round].*figure);
  }
  return Median(ratios);
}

double LoadAverage() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

std::string Mib(std::uint64_t bytes) {
  return std::to_string(bytes >> 20) + " MiB";
}

struct Sender {
  const char* name;
  std::vector<std::string> (*command)(std::uint16_t port, const std::string& image);
};

std::vector<std::string> Cli(std::uint16_t port, const std::string& image) {
  return {TOLVANE_CLI_PATH, "--quiet", "--port", std::to_string(port), image, "127.0.0.1"};
}

const Sender kSenders[] = {
    {"bare loop",
     [](std::uint16_t port, const std::string& image) {
       return std::vector<std::string>{TOLVANE_REFERENCE_SENDER_PATH, std::to_string(port), image};
     }},
    {"inline-hash loop",
     [](std::uint16_t port, const std::string& image) {
       return std::vector<std::string>{TOLVANE_REFERENCE_SENDER_PATH, std::to_string(port), image,
                                       "--hash"};
     }},
    {"tolvane-cli", Cli},
};
constexpr std::size_t kBare = 0, kInlineHash = 1, kCli = 2;

void OneInstrument(const std::string& dir, std::uint64_t size, int runs) {
  const std::string image = dir + "/image.bin";
  tolvane::bench::MakeImage(image, size, 1);
  PlainSink sink({tolvane::bench::kLoopback});
  const std::uint64_t expected = size + std::to_string(size).size();
  const double load_before = LoadAverage();
  std::vector<Cost> costs[std::size(kSenders)];
  for (int round = -1; round < runs; ++round) {  // round -1 warms the page cache
    for (std::size_t i = 0; i < std::size(kSenders); ++i) {
      // Each round starts with another sender, so that none always runs first after a pause.
      const std::size_t which = (i + static_cast<std::size_t>(round + 1)) % std::size(kSenders);
      const Cost cost =
          Measure(kSenders[which].command(sink.port(), image), sink, expected, 1, dir);
      if (round >= 0) costs[which].push_back(cost);
    }
  }
  const double load_after = LoadAverage();

  std::printf("== one instrument: a %s image into a plain sink, medians of %d runs\n",
              Mib(size).c_str(), runs);
  std::printf("   (load average %.2f before, %.2f after; 2 cores shared with the sink)\n",
              load_before, load_after);
  std::printf("%-18s %8s %7s %7s %13s %18s\n", "sender", "wall s", "GB/s", "CPU s", "max RSS KiB",
              "vs the bare loop");
  for (std::size_t which = 0; which < std::size(kSenders); ++which) {
    std::vector<double> wall, cpu, rss;
    for (const Cost& cost : costs[which]) {
      wall.push_back(cost.wall_seconds);
      cpu.push_back(cost.cpu_seconds);
      rss.push_back(static_cast<double>(cost.max_rss_kib));
    }
    std::printf("%-18s %8.3f %7.2f %7.3f %13.0f %17.3fx\n", kSenders[which].name, Median(wall),
                static_cast<double>(size) / Median(wall) / 1e9, Median(cpu), Median(rss),
                PairedRatio(costs[kBare], costs[which], &Cost::wall_seconds));
  }
  std::printf(
      "tolvane-cli's throughput: %.3fx the bare loop's (goal >= 0.90), %.3fx the "
      "inline-hash loop's (goal > 1)\n",
      PairedRatio(costs[kBare], costs[kCli], &Cost::wall_seconds),
      PairedRatio(costs[kInlineHash], costs[kCli], &Cost::wall_seconds));
  std::printf("tolvane-cli's CPU time: %.3fx the bare loop's, %.3fx the inline-hash loop's\n",
              PairedRatio(costs[kCli], costs[kBare], &Cost::cpu_seconds),
              PairedRatio(costs[kCli], costs[kInlineHash], &Cost::cpu_seconds));

  // Memory must not follow the image's size.
  const std::uint64_t small_size = std::min<std::uint64_t>(size, 16u << 20);
  const std::string small = dir + "/small.bin";
  tolvane::bench::MakeImage(small, small_size, 2);
  const long small_rss =
      Measure(Cli(sink.port(), small), sink, small_size + std::to_string(small_size).size(), 1, dir)
          .max_rss_kib;
  std::printf("tolvane-cli's max RSS: %ld KiB for a %s image, %ld KiB for %s (goal: flat)\n",
              small_rss, Mib(small_size).c_str(), costs[kCli].back().max_rss_kib,
              Mib(size).c_str());
  std::filesystem::remove(small);
  std::filesystem::remove(image);
}

void Fleet(const std::string& dir, std::uint64_t size, std::size_t instruments) {
  const std::string image = dir + "/fleet.bin";
  tolvane::bench::MakeImage(image, size, 3);
  std::vector<std::uint32_t> addresses;
  std::vector<std::string> dotted;
  for (std::size_t i = 1; i <= instruments; ++i) {
    addresses.push_back(0x7F000100u + static_cast<std::uint32_t>(i));  // 127.0.1.i
    dotted.push_back("127.0.1." + std::to_string(i));
  }
  PlainSink sink(addresses);
  const std::uint64_t expected = size + std::to_string(size).size();
  const std::vector<std::string> one = {
      TOLVANE_CLI_PATH, "--quiet", "--port", std::to_string(sink.port()), image, dotted[0]};
  std::vector<std::string> all = {TOLVANE_CLI_PATH,
                                  "--quiet",
                                  "--jobs",
                                  std::to_string(instruments),
                                  "--port",
                                  std::to_string(sink.port()),
                                  image};
  all.insert(all.end(), dotted.begin(), dotted.end());

  const double load_before = LoadAverage();
  Measure(one, sink, expected, 1, dir);  // warms the page cache
  const Cost single = Measure(one, sink, expected, 1, dir);
  const Cost fleet = Measure(all, sink, expected, instruments, dir);
  const double load_after = LoadAverage();

  std::printf("\n== a fleet: a %s image to %zu instruments at once (--jobs %zu), against one\n",
              Mib(size).c_str(), instruments, instruments);
  std::printf("   (load average %.2f before, %.2f after)\n", load_before, load_after);
  std::printf("%-18s %8s %7s %13s\n", "", "wall s", "CPU s", "max RSS KiB");
  std::printf("%-18s %8.3f %7.3f %13ld\n", "one instrument", single.wall_seconds,
              single.cpu_seconds, single.max_rss_kib);
  std::printf("%-18s %8.3f %7.3f %13ld\n", (std::to_string(instruments) + " instruments").c_str(),
              fleet.wall_seconds, fleet.cpu_seconds, fleet.max_rss_kib);
  std::printf("max RSS per further instrument: %.0f KiB (goal: well under 1024)\n",
              static_cast<double>(fleet.max_rss_kib - single.max_rss_kib) /
                  static_cast<double>(instruments - 1));
  std::filesystem::remove(image);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::uint64_t size = 512ull << 20, fleet_size = 100ull << 20;
  std::size_t fleet = 50;
  std::string dir = std::filesystem::temp_directory_path().string();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool value = i + 1 < argc;
    if (arg == "--runs" && value) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--size" && value) {
      size = std::max(1ull, std::strtoull(argv[++i], nullptr, 10)) << 20;
    } else if (arg == "--fleet" && value) {
      fleet = std::max<std::size_t>(2, std::strtoull(argv[++i], nullptr, 10));
    } else if (arg == "--fleet-size" && value) {
      fleet_size = std::max(1ull, std::strtoull(argv[++i], nullptr, 10)) << 20;
    } else if (arg == "--dir" && value) {
      dir = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: transfer [--runs N] [--size MIB] [--fleet N] [--fleet-size MIB] "
                   "[--dir DIR]\n");
      return 64;
    }
  }
  const std::string work = dir + "/tolvane-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(work);
  OneInstrument(work, size, runs);
  std::fflush(stdout);
  Fleet(work, fleet_size, fleet);
  std::filesystem::remove_all(work);
  return 0;
}
