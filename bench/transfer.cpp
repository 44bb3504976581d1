// The transfer benchmark: how fast tolvane-cli hands an image to the network, and what it costs,
// against the least a sender of the protocol does, all on loopback in one run.
//
//   transfer [--runs N] [--size MIB] [--fleet N] [--fleet-size MIB] [--link-size MIB]
//            [--baseline-cli PATH] [--dir DIR]
//
// One instrument: the bare loop (reference_sender: read 4096, send 4096), the large-block loop
// (read blocks of the engine's size, send their 4096-byte chunks), the bare loop with the image's
// SHA-256 taken inline, and tolvane-cli, each a process of its own sending one image into a plain
// sink, timed from its start until the sink has every byte and the sender has ended; rounds
// interleaved after a warm-up. CPU time and maximum RSS come from GNU time. tolvane-cli's maximum
// RSS is taken for a small image too, to show that it does not grow with the image. With
// --baseline-cli, another build of tolvane-cli takes its turns beside this one's. A fleet:
// tolvane-cli --jobs N into N sinks on N loopback addresses, against the same image into one; with
// --baseline-cli, another build of tolvane-cli takes turns with this one. A 1 Gbit/s link: the bare
// loop and tolvane-cli take turns over a loopback that a token bucket (tc qdisc tbf) holds to 1
// Gbit/s. Every part runs in a network namespace of the benchmark's own (needs root to shape the
// last one's loopback; without, that part is skipped).
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/images.h"
#include "bench/measure.h"
#include "bench/plain_sink.h"

namespace {

using tolvane::bench::Cost;
using tolvane::bench::LoadAverage;
using tolvane::bench::Measure;
using tolvane::bench::Median;
using tolvane::bench::Mib;
using tolvane::bench::PairedRatio;
using tolvane::bench::PlainSink;

// Another build of tolvane-cli to take turns with, when --baseline-cli names one.
std::string g_baseline;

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
    {"large-block loop",
     [](std::uint16_t port, const std::string& image) {
       return std::vector<std::string>{TOLVANE_REFERENCE_SENDER_PATH, std::to_string(port), image,
                                       "--large-blocks"};
     }},
    {"inline-hash loop",
     [](std::uint16_t port, const std::string& image) {
       return std::vector<std::string>{TOLVANE_REFERENCE_SENDER_PATH, std::to_string(port), image,
                                       "--hash"};
     }},
    {"tolvane-cli", Cli},
    {"baseline cli",
     [](std::uint16_t port, const std::string& image) {
       return std::vector<std::string>{g_baseline,           "--quiet", "--port",
                                       std::to_string(port), image,     "127.0.0.1"};
     }},
};
constexpr std::size_t kBare = 0, kLargeBlocks = 1, kInlineHash = 2, kCli = 3, kBaseline = 4;

// Rounds of `senders` in turn (each round starting with another), after a warm-up round.
std::vector<std::vector<Cost>> Alternate(const std::vector<std::size_t>& senders, PlainSink& sink,
                                         const std::string& image, std::uint64_t size, int runs,
                                         const std::string& dir) {
  const std::uint64_t expected = size + std::to_string(size).size();
  std::vector<std::vector<Cost>> costs(std::size(kSenders));
  for (int round = -1; round < runs; ++round) {  // round -1 warms the page cache
    for (std::size_t i = 0; i < senders.size(); ++i) {
      const std::size_t which = senders[(i + static_cast<std::size_t>(round + 1)) % senders.size()];
      const Cost cost =
          Measure(kSenders[which].command(sink.port(), image), sink, expected, 1, dir);
      if (round >= 0) costs[which].push_back(cost);
    }
  }
  return costs;
}

void PrintTable(const std::vector<std::vector<Cost>>& costs, std::uint64_t size) {
  std::printf("%-18s %8s %7s %7s %10s %13s %18s\n", "sender", "wall s", "GB/s", "CPU s",
              "CPU s/GiB", "max RSS KiB", "vs the bare loop");
  for (std::size_t which = 0; which < costs.size(); ++which) {
    if (costs[which].empty()) continue;
    std::vector<double> wall, cpu, rss;
    for (const Cost& cost : costs[which]) {
      wall.push_back(cost.wall_seconds);
      cpu.push_back(cost.cpu_seconds);
      rss.push_back(static_cast<double>(cost.max_rss_kib));
    }
    std::printf("%-18s %8.3f %7.2f %7.3f %10.3f %13.0f %17.3fx\n", kSenders[which].name,
                Median(wall), static_cast<double>(size) / Median(wall) / 1e9, Median(cpu),
                Median(cpu) / (static_cast<double>(size) / (1u << 30)), Median(rss),
                PairedRatio(costs[kBare], costs[which], &Cost::wall_seconds));
  }
}

void OneInstrument(const std::string& dir, std::uint64_t size, int runs) {
  const std::string image = dir + "/image.bin";
  tolvane::bench::MakeImage(image, size, 1);
  PlainSink sink({tolvane::bench::kLoopback});
  const double load_before = LoadAverage();
  std::vector<std::size_t> senders = {kBare, kLargeBlocks, kInlineHash, kCli};
  if (!g_baseline.empty()) senders.push_back(kBaseline);
  const auto costs = Alternate(senders, sink, image, size, runs, dir);
  const double load_after = LoadAverage();

  std::printf("== one instrument: a %s image into a plain sink, medians of %d runs\n",
              Mib(size).c_str(), runs);
  std::printf("   (load average %.2f before, %.2f after; 2 cores shared with the sink)\n",
              load_before, load_after);
  PrintTable(costs, size);
  std::printf(
      "tolvane-cli's throughput: %.3fx the bare loop's (goal >= 1.2), %.3fx the large-block "
      "loop's (goal >= 0.85), %.3fx the inline-hash loop's\n",
      PairedRatio(costs[kBare], costs[kCli], &Cost::wall_seconds),
      PairedRatio(costs[kLargeBlocks], costs[kCli], &Cost::wall_seconds),
      PairedRatio(costs[kInlineHash], costs[kCli], &Cost::wall_seconds));
  std::printf("tolvane-cli's CPU time: %.3fx the bare loop's, %.3fx the inline-hash loop's\n",
              PairedRatio(costs[kCli], costs[kBare], &Cost::cpu_seconds),
              PairedRatio(costs[kCli], costs[kInlineHash], &Cost::cpu_seconds));
  if (!g_baseline.empty()) {
    std::printf("tolvane-cli's wall time: %.3fx the baseline's (goal <= 1), CPU time %.3fx\n",
                PairedRatio(costs[kCli], costs[kBaseline], &Cost::wall_seconds),
                PairedRatio(costs[kCli], costs[kBaseline], &Cost::cpu_seconds));
  }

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

std::vector<std::string> FleetCommand(const std::string& cli, std::uint16_t port,
                                      const std::string& image,
                                      const std::vector<std::string>& addresses) {
  std::vector<std::string> command = {
      cli,  "--quiet", "--jobs", std::to_string(addresses.size()), "--port", std::to_string(port),
      image};
  command.insert(command.end(), addresses.begin(), addresses.end());
  return command;
}

void Fleet(const std::string& dir, std::uint64_t size, std::size_t instruments, int runs,
           const std::string& baseline) {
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
  std::vector<std::string> clis = {TOLVANE_CLI_PATH};
  if (!baseline.empty()) clis.push_back(baseline);

  const double load_before = LoadAverage();
  const auto one = FleetCommand(TOLVANE_CLI_PATH, sink.port(), image, {dotted[0]});
  Measure(one, sink, expected, 1, dir);  // warms the page cache
  const Cost single = Measure(one, sink, expected, 1, dir);
  std::vector<std::vector<Cost>> fleets(clis.size());
  for (int round = 0; round < runs; ++round) {
    for (std::size_t i = 0; i < clis.size(); ++i) {
      const std::size_t which = (i + static_cast<std::size_t>(round)) % clis.size();
      fleets[which].push_back(Measure(FleetCommand(clis[which], sink.port(), image, dotted), sink,
                                      expected, instruments, dir));
    }
  }
  const double load_after = LoadAverage();

  std::printf(
      "\n== a fleet: a %s image to %zu instruments at once (--jobs %zu), against one; "
      "medians of %d runs\n",
      Mib(size).c_str(), instruments, instruments, runs);
  std::printf("   (load average %.2f before, %.2f after)\n", load_before, load_after);
  std::printf("%-28s %8s %7s %13s\n", "", "wall s", "CPU s", "max RSS KiB");
  std::printf("%-28s %8.3f %7.3f %13ld\n", "one instrument", single.wall_seconds,
              single.cpu_seconds, single.max_rss_kib);
  for (std::size_t which = 0; which < clis.size(); ++which) {
    std::vector<double> wall, cpu, rss;
    for (const Cost& cost : fleets[which]) {
      wall.push_back(cost.wall_seconds);
      cpu.push_back(cost.cpu_seconds);
      rss.push_back(static_cast<double>(cost.max_rss_kib));
    }
    const std::string name =
        std::to_string(instruments) + " instruments" + (which == 0 ? "" : ", baseline");
    std::printf("%-28s %8.3f %7.3f %13.0f\n", name.c_str(), Median(wall), Median(cpu), Median(rss));
    if (which == 0) {
      std::printf("max RSS per further instrument: %.0f KiB\n",
                  (Median(rss) - static_cast<double>(single.max_rss_kib)) /
                      static_cast<double>(instruments - 1));
    }
  }
  if (clis.size() > 1) {
    std::printf("the fleet's wall time: %.3fx the baseline's (goal <= 1)\n",
                PairedRatio(fleets[0], fleets[1], &Cost::wall_seconds));
  }
  std::filesystem::remove(image);
}

// The bare loop and tolvane-cli over a loopback held to 1 Gbit/s, in the network namespace that
// main made for the run (`why_not`: why there is none); the shaping ends with it.
void ShapedLink(const std::string& dir, std::uint64_t size, int runs, const std::string& why_not) {
  std::printf(
      "\n== a 1 Gbit/s link: a %s image over a loopback shaped by tc tbf, medians of %d "
      "runs\n",
      Mib(size).c_str(), runs);
  if (!why_not.empty()) {
    std::printf("   skipped: %s\n", why_not.c_str());
    return;
  }
  if (std::system("tc qdisc add dev lo root tbf rate 1gbit burst 256kb latency 100ms") != 0) {
    std::printf("   skipped: the link could not be shaped (needs tc, iproute2)\n");
    return;
  }
  const std::string image = dir + "/link.bin";
  tolvane::bench::MakeImage(image, size, 4);
  PlainSink sink({tolvane::bench::kLoopback});
  const double load_before = LoadAverage();
  const auto costs = Alternate({kBare, kCli}, sink, image, size, runs, dir);
  std::printf("   (load average %.2f before, %.2f after)\n", load_before, LoadAverage());
  PrintTable(costs, size);
  std::printf("tolvane-cli's throughput: %.3fx the bare loop's (goal >= 1, the link's limit)\n",
              PairedRatio(costs[kBare], costs[kCli], &Cost::wall_seconds));
  std::filesystem::remove(image);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::uint64_t size = 512ull << 20, fleet_size = 100ull << 20;
  std::uint64_t link_size = 128ull << 20;
  std::size_t fleet = 50;
  std::string baseline;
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
    } else if (arg == "--link-size" && value) {
      link_size = std::max(1ull, std::strtoull(argv[++i], nullptr, 10)) << 20;
    } else if (arg == "--baseline-cli" && value) {
      baseline = argv[++i];
      g_baseline = baseline;
    } else if (arg == "--dir" && value) {
      dir = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: transfer [--runs N] [--size MIB] [--fleet N] [--fleet-size MIB] "
                   "[--link-size MIB] [--baseline-cli PATH] [--dir DIR]\n");
      return 64;
    }
  }
  // A network namespace of the run's own, whose loopback the last part shapes: made before any
  // thread starts, since a namespace is a thread's own and the test kit starts the senders from a
  // thread of its own. Every part runs in it, on a loopback like any other until it is shaped.
  std::string no_namespace;
  if (::unshare(CLONE_NEWNET) != 0) {
    no_namespace =
        std::string("no network namespace of our own (") + std::strerror(errno) + "); run as root";
  } else if (std::system("ip link set lo up") != 0) {
    std::fprintf(stderr, "transfer: the namespace's loopback did not come up (needs iproute2)\n");
    return 1;
  }
  const std::string work = dir + "/tolvane-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(work);
  OneInstrument(work, size, runs);
  std::fflush(stdout);
  Fleet(work, fleet_size, fleet, runs, baseline);
  std::fflush(stdout);
  ShapedLink(work, link_size, runs, no_namespace);
  std::filesystem::remove_all(work);
  return 0;
}
