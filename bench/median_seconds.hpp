// Timing for the benchmark programs: the median wall time of repeated calls.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

// `prepare`, if given, runs before each call without being timed.
inline double medianSeconds(int calls, const std::function<void()> & call,
                            const std::function<void()> & prepare = nullptr) {
  std::vector<double> seconds;
  for (int k = 0; k < calls; ++k) {
    if (prepare) {
      prepare();
    }
    const auto start = std::chrono::steady_clock::now();
    call();
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  return seconds[seconds.size() / 2];
}
