// What the benchmarks measure of a sender, and how they sum it up: GNU time's figures of one run,
// medians, and ratios of runs next to each other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/plain_sink.h"

namespace tolvane::bench {

struct Cost {
  double wall_seconds = 0, cpu_seconds = 0, user_seconds = 0;
  long max_rss_kib = 0;
};

// Runs `argv` under GNU time and waits until it has ended and `sink` has counted `bytes` from each
// of `connections` connections. Any other outcome ends the benchmark: a figure of a broken run is
// no figure.
Cost Measure(const std::vector<std::string>& argv, PlainSink& sink, std::uint64_t bytes,
             std::size_t connections, const std::string& dir);

double Median(std::vector<double> values);

// The median over rounds of a figure of `of` divided by that of `to` in the same round: runs next
// to each other saw the same machine, so this holds better than a ratio of medians.
double PairedRatio(const std::vector<Cost>& of, const std::vector<Cost>& to, double Cost::*figure);

// The median of one figure over runs.
double MedianOf(const std::vector<Cost>& costs, double Cost::*figure);

double LoadAverage();

std::string Mib(std::uint64_t bytes);

}  // namespace tolvane::bench
