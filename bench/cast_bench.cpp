// Conversion throughput on 16M contiguous elements, next to a plain memcpy of
// the source bytes on the same run. GB/s counts bytes read plus bytes written.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "cpu_backend/casts/cast_kernels.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// 16 << 20 is 16,777,216 elements, so a 4-byte source type fills 64 MiB and an 8-byte one 128 MiB.
constexpr size_t kN = size_t{16} << 20;
constexpr int kReps = 7;

template <class F>
double best_seconds(F&& f) {
  double best = 1e30;
  for (int r = 0; r < kReps; ++r) {
    auto t0 = Clock::now();
    f();
    // Keeping the minimum drops runs slowed by interrupts or cold caches; 1e30 loses to the first
    // real timing.
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// src and dst are the type codes given to cast_kernel, while src_w and dst_w are the byte widths
// that size the buffers. The two must agree, or the kernel would run past the end of a vector.
struct Pair {
  const char* name;
  int src, dst;
  size_t src_w, dst_w;
};

}  // namespace

int main() {
  using namespace ondrel::cast;
  const Pair pairs[] = {
      {"F32->F16", 8, 7, 4, 2}, {"F16->F32", 7, 8, 2, 4}, {"F32->BF16", 8, 6, 4, 2},
      {"F64->F32", 9, 8, 8, 4}, {"I64->F32", 5, 8, 8, 4},
  };
  std::mt19937 rng(1);
  std::printf("%-10s %10s %10s %10s %7s\n", "pair", "conv GB/s", "memcpy GB/s", "elems/ns", "ratio");
  for (const Pair& p : pairs) {
    std::vector<unsigned char> src(kN * p.src_w), dst(kN * p.dst_w), copy(kN * p.src_w);
    // Plausible values of the source type (finite numbers in a moderate range).
    for (size_t i = 0; i < kN; ++i) {
      // The remainder lies in 0..2,000,000, so v spans about -1003 to 1003.
      const double v = (static_cast<double>(rng() % 2000001) - 1000000.0) / 997.0;
      if (p.src == 8) { float f = static_cast<float>(v); std::memcpy(&src[i * 4], &f, 4); }
      else if (p.src == 9) std::memcpy(&src[i * 8], &v, 8);
      else if (p.src == 5) { long long k = static_cast<long long>(v * 1e6); std::memcpy(&src[i * 8], &k, 8); }
      else { unsigned short h = static_cast<unsigned short>(rng() & 0x7BFF); std::memcpy(&src[i * 2], &h, 2); }
    }
    // Both destinations are written before any timing, so first-touch page faults stay out of the
    // results.
    std::memset(dst.data(), 1, dst.size());
    std::memset(copy.data(), 1, copy.size());
    CastView view;
    view.form = CastView::Form::Single;
    view.start = 0;
    view.len = kN;
    view.total = kN;
    CastFn fn = cast_kernel(p.src, p.dst);
    const double tc = best_seconds([&] { fn(src.data(), kN, view, dst.data()); });
    const double tm = best_seconds([&] { std::memcpy(copy.data(), src.data(), src.size()); });
    // The two rates count different bytes per element: F32->F16 moves 4 + 2 = 6, its memcpy 4 + 4
    // = 8. Equal times would therefore print a ratio of 0.75, not 1.
    const double conv_gbs = static_cast<double>(kN * (p.src_w + p.dst_w)) / tc / 1e9;
    const double copy_gbs = static_cast<double>(2 * kN * p.src_w) / tm / 1e9;
    std::printf("%-10s %10.2f %10.2f %10.2f %7.2f\n", p.name, conv_gbs, copy_gbs, kN / tc / 1e9, conv_gbs / copy_gbs);
  }
  return 0;
}
