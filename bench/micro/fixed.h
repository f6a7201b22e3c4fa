#pragma once
// Registration of a micro-benchmark: a fixed iteration count, so that two runs (or two commits)
// measure the same work, and the fastest repetition beside Google Benchmark's mean, median and
// spread: on a shared machine other work only ever adds time, so the minimum is the steadiest
// figure of the cost.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace microbench {

inline double Min(const std::vector<double>& values) {
  return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
}

}  // namespace microbench

#define MICRO_BENCHMARK(function, iterations) \
  BENCHMARK(function)->Iterations(iterations)->ComputeStatistics("min", microbench::Min)
