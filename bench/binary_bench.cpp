// float32 add and mul through the CPU binary kernels on 16M elements
// (contiguous, a row broadcast down [4096, 4096] + [4096], and a transposed
// left operand), each beside a memcpy of the result's bytes on the same run;
// and the per-call overhead of add on 1,024 elements.
//
// Bandwidth counts the bytes each operation moves: add/mul read two operands
// and write one result (a broadcast row is read once), memcpy reads and
// writes one buffer. Run a Release build:
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release ... &&
//   cmake --build build/rel --target binary_bench && build/rel/bench/binary_bench
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "ondrel/binary_op.hpp"
#include "ondrel/cpu_backend/binary/binary_kernels.hpp"
#include "ondrel/layout.hpp"

namespace {

using namespace ondrel;
using Clock = std::chrono::steady_clock;

Layout make(std::vector<std::uint64_t> dims, std::vector<std::uint64_t> strides) {
  return Layout(Shape(std::move(dims)), std::move(strides), 0);
}

// Best of `reps` timings of f, in seconds.
double best_of(int reps, const std::function<void()>& f) {
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = Clock::now();
    f();
    const auto t1 = Clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

volatile float g_sink;

void run_all() {
  constexpr std::uint64_t kSide = 4096, kN = kSide * kSide;
  constexpr int kReps = 15;
  std::vector<float> a(kN), b(kN), row(kSide);
  for (std::uint64_t i = 0; i < kN; ++i) {
    a[i] = float(i % 1000) * 0.5f;
    b[i] = 1.0f / float(1 + i % 777);
  }
  for (std::uint64_t i = 0; i < kSide; ++i) row[i] = float(i) * 0.25f;
  const std::span<const float> sa(a), sb(b), srow(row);
  const Layout full = make({kSide, kSide}, {kSide, 1});
  const Layout bcast = make({kSide, kSide}, {0, 1});
  const Layout trans = make({kSide, kSide}, {1, kSide});

  const double mb = double(kN * sizeof(float));
  std::vector<float> dst(kN);
  const double t_copy = best_of(kReps, [&] {
    std::memcpy(dst.data(), a.data(), kN * sizeof(float));
    g_sink = dst[kN / 2];
  });
  // memcpy into a fresh buffer, as the kernels write into a new vector.
  const double t_copy_fresh = best_of(kReps, [&] {
    std::vector<float> out(kN);
    std::memcpy(out.data(), a.data(), kN * sizeof(float));
    g_sink = out[kN / 2];
  });
  const double copy_gbs = 2 * mb / t_copy / 1e9;
  std::printf("memcpy 64 MiB (warm destination):  %7.2f ms  %6.2f GB/s\n", t_copy * 1e3, copy_gbs);
  std::printf("memcpy 64 MiB (fresh destination): %7.2f ms  %6.2f GB/s\n", t_copy_fresh * 1e3,
              2 * mb / t_copy_fresh / 1e9);

  struct Case {
    const char* name;
    const Layout* ll;
    const Layout* rl;
    std::span<const float> rhs;
    double bytes;
  };
  const Case cases[] = {
      {"contiguous", &full, &full, sb, 3 * mb},
      {"broadcast row", &full, &bcast, srow, 2 * mb},
      {"transposed left", &trans, &full, sb, 3 * mb},
  };
  for (const auto& c : cases) {
    const double t_add = best_of(kReps, [&] {
      auto out = cpu_backend::binary_kernel<op::Add, float>(*c.ll, *c.rl, sa, c.rhs);
      g_sink = out[kN / 3];
    });
    const double t_mul = best_of(kReps, [&] {
      auto out = cpu_backend::binary_kernel<op::Mul, float>(*c.ll, *c.rl, sa, c.rhs);
      g_sink = out[kN / 3];
    });
    const double add_gbs = c.bytes / t_add / 1e9, mul_gbs = c.bytes / t_mul / 1e9;
    std::printf("add %-16s %7.2f ms  %6.2f GB/s  (%.2f of memcpy)\n", c.name, t_add * 1e3, add_gbs,
                add_gbs / copy_gbs);
    std::printf("mul %-16s %7.2f ms  %6.2f GB/s  (%.2f of memcpy)\n", c.name, t_mul * 1e3, mul_gbs,
                mul_gbs / copy_gbs);
  }

  const Layout small = make({1024}, {1});
  const std::span<const float> s1(a.data(), 1024), s2(b.data(), 1024);
  constexpr int kCalls = 200000;
  const double t_small = best_of(5, [&] {
    for (int i = 0; i < kCalls; ++i) {
      auto out = cpu_backend::binary_kernel<op::Add, float>(small, small, s1, s2);
      g_sink = out[i & 1023];
    }
  });
  std::printf("add 1,024 elements: %.1f ns per call\n", t_small / kCalls * 1e9);
}

}  // namespace

int main() {
  std::printf("-- default allocator: every 64 MiB result is fresh memory (page faults)\n");
  run_all();
#if defined(__GLIBC__)
  // Keep freed blocks in the heap so that a new result reuses warm pages:
  // the kernels' own speed, without the operating system's page faults.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  std::printf("-- allocator keeping freed memory: results reuse warm pages\n");
  run_all();
#endif
  return 0;
}
