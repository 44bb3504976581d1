/*
 * Times one sender run under GNU time while checking what a PlainSink counted, then reduces
 * repeated Cost figures to medians and paired ratios. Measure takes one sink total per connection
 * and only then waits for the child.
 */
#include "bench/measure.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "tests/support/child_process.h"

namespace tolvane::bench {

using Clock = std::chrono::steady_clock;

Cost Measure(const std::vector<std::string>& argv, PlainSink& sink, std::uint64_t bytes,
             std::size_t connections, const std::string& dir) {
  const std::string figures = dir + "/time.out";
  // GNU time writes user seconds, system seconds and peak RSS in KiB to `figures`, which are read
  // back below in that order.
  std::vector<std::string> timed = {"/usr/bin/time", "-f", "%U %S %M", "-o", figures};
  timed.insert(timed.end(), argv.begin(), argv.end());
  const auto started = Clock::now();
  testing::ChildProcess child(timed);
  for (std::size_t i = 0; i < connections; ++i) {
    // Blocks until the next connection ends; a count that is short or too long aborts the whole
    // benchmark.
    if (const std::uint64_t total = sink.NextTotal(); total != bytes) {
      std::fprintf(stderr, "bench: %s delivered %llu of %llu bytes\n", argv[0].c_str(),
                   static_cast<unsigned long long>(total), static_cast<unsigned long long>(bytes));
      std::exit(1);
    }
  }
  const int status = child.Wait(std::chrono::minutes(30));
  Cost cost;
  // Wall time runs from the launch until the child has been waited for, including the sink's wait
  // for the last byte.
  cost.wall_seconds = std::chrono::duration<double>(Clock::now() - started).count();
  double system = 0;
  std::ifstream(figures) >> cost.user_seconds >> system >> cost.max_rss_kib;
  cost.cpu_seconds = cost.user_seconds + system;
  if (status != 0) {
    std::fprintf(stderr, "bench: %s ended with status %d\n%s", argv[0].c_str(), status,
                 child.err().c_str());
    std::exit(1);
  }
  return cost;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // Sorts a copy; an even count averages the middle two, so {1, 2, 4, 9} gives 3.
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double PairedRatio(const std::vector<Cost>& of, const std::vector<Cost>& to, double Cost::*figure) {
  std::vector<double> ratios;
  for (std::size_t round = 0; round < of.size(); ++round) {
    ratios.push_back(of[round].*figure / to[round].*figure);
  }
  return Median(ratios);
}

double MedianOf(const std::vector<Cost>& costs, double Cost::*figure) {
  std::vector<double> values;
  for (const Cost& cost : costs) values.push_back(cost.*figure);
  return Median(values);
}

double LoadAverage() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

std::string Mib(std::uint64_t bytes) {
  // Whole MiB only: 1.5 MiB prints as 1 MiB.
  return std::to_string(bytes >> 20) + " MiB";
}

}  // namespace tolvane::bench
