// Throughput of the float32 unary kernels (exp, tanh, sqrt, abs) on 16M
// elements, over a contiguous view and a transposed 4096 x 4096 view, next to
// a plain C-library loop over the same contiguous data (into a reused output,
// and into a freshly allocated one as the kernels return). Best of 5 runs,
// in millions of elements per second.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include "ondrel/cpu_backend/unary/unary.hpp"

namespace {

constexpr std::size_t kSide = 4096;
constexpr std::size_t kN = kSide * kSide;

double best_rate(const std::function<void()>& f) {
  double best = 0;
  for (int r = 0; r < 5; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, static_cast<double>(kN) / s);
  }
  return best;
}

volatile float g_sink;

template <class Op, class Ref>
void row(const char* name, const std::vector<float>& x, Ref ref) {
  const ondrel::Layout contiguous({kSide, kSide}, {kSide, 1}, 0);
  const ondrel::Layout transposed({kSide, kSide}, {1, kSide}, 0);
  const std::span<const float> in(x);
  const double c = best_rate([&] { g_sink = ondrel::unary_f32<Op>(in, contiguous)[kN / 2]; });
  const double t = best_rate([&] { g_sink = ondrel::unary_f32<Op>(in, transposed)[kN / 2]; });
  std::vector<float> y(kN);
  const double l = best_rate([&] {
    for (std::size_t i = 0; i < kN; ++i) y[i] = ref(x[i]);
    g_sink = y[kN / 2];
  });
  // The same loop writing a freshly allocated vector, as the kernels must.
  const double a = best_rate([&] {
    std::vector<float> z(kN);
    for (std::size_t i = 0; i < kN; ++i) z[i] = ref(x[i]);
    g_sink = z[kN / 2];
  });
  std::printf("%-5s %10.1f %10.1f %10.1f %10.1f %8.2f %8.2f\n", name, c / 1e6, t / 1e6, l / 1e6, a / 1e6, c / l,
              t / l);
}

}  // namespace

int main() {
  std::vector<float> x(kN);
  for (std::size_t i = 0; i < kN; ++i) x[i] = static_cast<float>((i % 2000) * 0.005 - 5.0);
  std::printf("float32, %zu elements; Melem/s (best of 5)\n", kN);
  std::printf("%-5s %10s %10s %10s %10s %8s %8s\n", "op", "contig", "transp", "libm", "libm+alloc", "c/libm",
              "t/libm");
  row<ondrel::Exp>("exp", x, [](float v) { return expf(v); });
  row<ondrel::Tanh>("tanh", x, [](float v) { return tanhf(v); });
  row<ondrel::Sqrt>("sqrt", x, [](float v) { return std::sqrt(v); });
  row<ondrel::Abs>("abs", x, [](float v) { return std::fabs(v); });
  return 0;
}
