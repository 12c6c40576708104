// The cost of one parallel region of tiny tasks: the engine's pool
// (cpu::parallel_indices, one share per thread) against an OpenMP parallel
// region of the same tasks (GNU OpenMP out of the box, no OMP_WAIT_POLICY,
// as a BLAS or a framework built on it runs), each after a stretch of serial
// work on the calling thread, as between the operators of a generated token
// (tens to hundreds of microseconds) or between tokens (milliseconds). A
// region's time runs from its start on the calling thread to the return of
// its last task, less the task's own 10 us: what the region adds to the
// slowest task (10 us again when a thread never joined and another ran its
// task after its own). Medians and 90th percentiles of many regions, the
// engine's regions first, then OpenMP's (built without OpenMP, the second
// half is left out).
//
// Usage: build/cmake/bench/pool_handoff_bench [threads]  (4 by default;
// run it pinned, e.g. taskset -c 4-7)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#ifdef _OPENMP
#include <omp.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

void busy_for(double us) {
  const auto end = Clock::now() + std::chrono::duration<double, std::micro>(us);
  while (Clock::now() < end) {
  }
}

// A task of 10 us: the size of a generated token's matrix-vector blocks.
constexpr double kTaskUs = 10;
void tiny(std::size_t) { busy_for(kTaskUs); }

struct Stats {
  double median, p90;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 9 / 10]};
}

template <class Region>
Stats measure(double gap_us, Region region) {
  // About a third of a second per row, at least 50 regions.
  const int runs = std::max(50, static_cast<int>(300000 / (gap_us + 20)));
  std::vector<double> us;
  us.reserve(runs);
  for (int i = 0; i < runs + 10; ++i) {
    busy_for(gap_us);
    const auto t0 = Clock::now();
    region();
    const double t = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() - kTaskUs;
    if (i >= 10) us.push_back(t);
  }
  return stats(us);
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 4;
  if (threads < 1) return 1;
  ondrel::cpu::set_parallel_threads(static_cast<std::size_t>(threads));
  const double gaps[] = {0, 20, 50, 100, 300, 1000, 3000};
  std::printf("region of %d tasks of %.0f us after a serial gap, time over one task: median / p90, us\n", threads,
              kTaskUs);
  std::printf("  %8s  %18s", "gap us", "engine pool");
#ifdef _OPENMP
  std::printf("  %18s", "OpenMP");
#endif
  std::printf("\n");
  std::vector<Stats> ours;
  for (double gap : gaps)
    ours.push_back(measure(gap, [&] {
      ondrel::cpu::parallel_indices(static_cast<std::size_t>(threads), [](std::size_t i) { tiny(i); });
    }));
#ifdef _OPENMP
  std::vector<Stats> omp;
  for (double gap : gaps)
    omp.push_back(measure(gap, [&] {
#pragma omp parallel num_threads(threads)
      tiny(static_cast<std::size_t>(omp_get_thread_num()));
    }));
#endif
  for (std::size_t g = 0; g < std::size(gaps); ++g) {
    std::printf("  %8.0f  %8.2f / %7.2f", gaps[g], ours[g].median, ours[g].p90);
#ifdef _OPENMP
    std::printf("  %8.2f / %7.2f", omp[g].median, omp[g].p90);
#endif
    std::printf("\n");
  }
  return 0;
}
