// Where splitting work over the worker pool starts to pay, per kind of work:
// for each size, the kernel run once on the calling thread against the same
// kernel run over the fixed chunk grid on all threads (the grid
// cpu::parallel_chunks uses above its threshold), median of many runs.
//
//   element-wise: memcpy, fill, float32 add, float32 exp (the kernels of the
//                 copy, fill, binary and unary maps);
//   products:     square float32 sgemm as one call against the same product
//                 cut into 8 row blocks, one call each.
//
// First, the grains (parallel_chunks.hpp): per kind of work (copy, plain
// element-wise, exponential, transcendental, reduction) the time per element
// on one thread, and the hand-off of a job to workers that have gone to
// sleep since the last one (as between a model's operations); a piece is
// worth its hand-off from kWorth hand-offs of work on, and the grain is that
// many elements rounded up to a power of two.
//
// cpu::kParallelMinElems (parallel_chunks.hpp, for rows) is set from the
// chunk table: the smallest size from which the split is faster on every run. The product
// thresholds (matmul.cpp) sit higher than the table's: a whole model's
// forward (bench/decoder_bench.py) on a loaded machine also pays for waking
// workers between its operations. Usage:
// build/cmake/bench/parallel_threshold_bench [threads]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "ondrel/cpu_backend/reductions/blocked_sum.hpp"
#include "ondrel/cpu_backend/unary/erf_kernel.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "platform/blas.hpp"
#include "platform/vdsp.hpp"
#include "platform/vecmath.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace cpu = ondrel::cpu;

double median_us(int reps, const std::function<void()>& f) {
  f();
  std::vector<double> t;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// f(begin, end) over the fixed chunk grid on the pool, whatever n is.
void chunked(std::size_t n, const std::function<void(std::size_t, std::size_t)>& f) {
  const std::size_t chunks = (n + cpu::kChunkElems - 1) / cpu::kChunkElems;
  cpu::parallel_indices(chunks, [&](std::size_t c) {
    const std::size_t b = c * cpu::kChunkElems;
    f(b, std::min(n, b + cpu::kChunkElems));
  });
}

void row(const char* name, std::size_t n, const std::function<void(std::size_t, std::size_t)>& f) {
  const int reps = n <= (1u << 16) ? 401 : 101;
  const double serial = median_us(reps, [&] { f(0, n); });
  const double split = median_us(reps, [&] { chunked(n, f); });
  std::printf("%-6s %9zu  serial %9.1f us  split %9.1f us  split/serial %5.2f\n", name, n, serial, split,
              split / serial);
}

// A piece is worth handing to a worker when its work takes this many
// hand-offs.
constexpr double kWorth = 4;

// The hand-off: a job of one empty share per thread, started after the
// workers have had time to park.
double handoff_us() {
  std::vector<double> t;
  for (int i = 0; i < 201; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto t0 = Clock::now();
    cpu::parallel_indices(cpu::parallel_threads(), [](std::size_t) {});
    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void grain(const char* name, double handoff, std::size_t n, const std::function<void(std::size_t, std::size_t)>& f) {
  const double per = median_us(51, [&] { f(0, n); }) / static_cast<double>(n);
  std::size_t g = 1;
  while (static_cast<double>(g) * per < kWorth * handoff) g <<= 1;
  std::printf("grain  %-14s %7.3f ns/element  grain %8zu elements\n", name, per * 1e3, g);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) cpu::set_parallel_threads(static_cast<std::size_t>(std::atoi(argv[1])));
  std::printf("threads %zu, chunk %zu elements\n", cpu::parallel_threads(), cpu::kChunkElems);
  const std::size_t max_n = std::size_t{1} << 22;
  std::vector<float> a(max_n), b(max_n), c(max_n);
  for (std::size_t i = 0; i < max_n; ++i) {
    a[i] = std::sin(static_cast<float>(i) * 0.001f);
    b[i] = std::cos(static_cast<float>(i) * 0.001f);
  }
  {
    const double h = handoff_us();
    std::printf("hand-off to parked workers %.1f us\n", h);
    const std::size_t n = std::size_t{1} << 18;
    grain("copy", h, n, [&](std::size_t s, std::size_t e) { std::memcpy(c.data() + s, a.data() + s, (e - s) * 4); });
    grain("plain (add)", h, n, [&](std::size_t s, std::size_t e) {
      vDSP_vadd(a.data() + s, 1, b.data() + s, 1, c.data() + s, 1, static_cast<vDSP_Length>(e - s));
    });
    grain("exp", h, n, [&](std::size_t s, std::size_t e) {
      const int len = static_cast<int>(e - s);
      vvexpf(c.data() + s, a.data() + s, &len);
    });
    grain("tanh", h, n, [&](std::size_t s, std::size_t e) {
      const int len = static_cast<int>(e - s);
      vvtanhf(c.data() + s, a.data() + s, &len);
    });
    grain("erf", h, n, [&](std::size_t s, std::size_t e) { cpu::erf_run(a.data() + s, c.data() + s, e - s); });
    volatile float sink = 0;
    grain("sum", h, n, [&](std::size_t s, std::size_t e) {
      float acc = 0;
      for (std::size_t b = s; b < e; b += cpu::kSumBlock) acc += cpu::block_sum_lanes(a.data() + b, std::min(e - b, cpu::kSumBlock));
      sink = acc;
    });
  }
  for (std::size_t n = std::size_t{1} << 16; n <= max_n; n <<= 1) {
    row("copy", n, [&](std::size_t s, std::size_t e) { std::memcpy(c.data() + s, a.data() + s, (e - s) * 4); });
    row("fill", n, [&](std::size_t s, std::size_t e) { std::fill(c.data() + s, c.data() + e, 2.5f); });
    row("add", n, [&](std::size_t s, std::size_t e) {
      vDSP_vadd(a.data() + s, 1, b.data() + s, 1, c.data() + s, 1, static_cast<vDSP_Length>(e - s));
    });
    row("exp", n, [&](std::size_t s, std::size_t e) {
      const int len = static_cast<int>(e - s);
      vvexpf(c.data() + s, a.data() + s, &len);
    });
  }
  ondrel::platform::blas_on_calling_thread();
  for (int s : {32, 48, 64, 96, 128, 160, 192, 256, 384}) {
    std::vector<float> x(static_cast<std::size_t>(s) * s, 0.5f), y(x), z(x);
    const float one = 1.f, zero = 0.f;
    const char nt = 'N';
    auto part = [&](int r0, int rows) {
      sgemm_(&nt, &nt, &s, &rows, &s, &one, y.data(), &s, x.data() + static_cast<std::size_t>(r0) * s, &s, &zero,
             z.data() + static_cast<std::size_t>(r0) * s, &s);
    };
    const double serial = median_us(101, [&] { part(0, s); });
    const int blocks = 8, per = (s + blocks - 1) / blocks;
    const double split = median_us(101, [&] {
      cpu::parallel_indices(blocks, [&](std::size_t i) {
        const int r0 = static_cast<int>(i) * per;
        if (r0 < s) part(r0, std::min(per, s - r0));
      });
    });
    std::printf("sgemm  %4d^3 (%9.0f MACs)  serial %9.1f us  split %9.1f us  split/serial %5.2f\n", s,
                std::pow(static_cast<double>(s), 3), serial, split, split / serial);
  }
  return 0;
}
