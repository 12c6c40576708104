// Matrix product, reduction and strided-copy throughput of the CPU kernels.
//
//   (a) sgemm 1024 x 1024 x 1024 through the engine kernel against a direct
//       BLAS call on the same operands;
//   (b) sums of 16M float32: over all dims, and over the last dim of
//       [4096, 4096], in GB/s beside memcpy of the same bytes;
//   (c) contiguous copy of a transposed [4096, 4096] float32 view, in GB/s.
//
// Each figure is the best of several runs.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "ondrel/cpu_backend/memory/copy_strided.hpp"
#include "ondrel/cpu_backend/products/matmul.hpp"
#include "ondrel/cpu_backend/reductions/reduce.hpp"
#include "ondrel/layout.hpp"
#include "platform/blas.hpp"

using namespace ondrel;
namespace cb = ondrel::cpu_backend;

namespace {

template <class F>
double best_seconds(int runs, F&& f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

volatile float g_sink;

}  // namespace

int main() {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-1.f, 1.f);

  // (a) matrix product
  {
    const std::size_t n = 1024;
    std::vector<float> a(n * n), b(n * n), c(n * n);
    for (auto& x : a) x = u(rng);
    for (auto& x : b) x = u(rng);
    const Layout l = Layout::contiguous(Shape{n, n});
    const cb::MatMul mm{1, n, n, n};
    const int N = static_cast<int>(n);
    const float one = 1.f, zero = 0.f;
    const char t = 'N';
    auto direct = [&] {
      sgemm_(&t, &t, &N, &N, &N, &one, b.data(), &N, a.data(), &N, &zero, c.data(), &N);
    };
    auto engine = [&] {
      auto r = mm.f<float>(a, l, b, l);
      g_sink = (*r)[0];
    };
    ondrel::platform::blas_on_calling_thread();
    direct();
    engine();
    // Interleave so that frequency drift hits both alike.
    double td = 1e30, te = 1e30;
    for (int i = 0; i < 5; ++i) {
      td = std::min(td, best_seconds(1, direct));
      te = std::min(te, best_seconds(1, engine));
    }
    const double gflop = 2.0 * n * n * n / 1e9;
    std::printf("sgemm 1024^3: direct BLAS %.2f ms (%.1f GFLOP/s), engine %.2f ms (%.1f GFLOP/s), "
                "overhead %+.1f%%\n",
                td * 1e3, gflop / td, te * 1e3, gflop / te, (te / td - 1.0) * 100.0);
  }

  // (b) sums
  {
    const std::size_t rows = 4096, cols = 4096, count = rows * cols;
    std::vector<float> x(count), y(count);
    for (auto& v : x) v = u(rng);
    const double bytes = count * sizeof(float);
    const double tm = best_seconds(5, [&] { std::memcpy(y.data(), x.data(), bytes); });
    const Layout flat = Layout::contiguous(Shape{count});
    const double ta = best_seconds(5, [&] {
      auto r = cb::reduce_op<float>(ReduceOp::Sum, x, flat, std::vector<std::size_t>{0});
      g_sink = std::get<0>(*r)[0];
    });
    const Layout sq = Layout::contiguous(Shape{rows, cols});
    const double tl = best_seconds(5, [&] {
      auto r = cb::reduce_op<float>(ReduceOp::Sum, x, sq, std::vector<std::size_t>{1});
      g_sink = std::get<0>(*r)[0];
    });
    const double tf = best_seconds(5, [&] {
      auto r = cb::reduce_op<float>(ReduceOp::Sum, x, sq, std::vector<std::size_t>{0});
      g_sink = std::get<0>(*r)[0];
    });
    std::printf("sum 16M f32: all dims %.2f ms (%.1f GB/s), last dim of [4096, 4096] %.2f ms "
                "(%.1f GB/s), first dim %.2f ms (%.1f GB/s); memcpy %.2f ms (%.1f GB/s)\n",
                ta * 1e3, bytes / ta / 1e9, tl * 1e3, bytes / tl / 1e9, tf * 1e3, bytes / tf / 1e9,
                tm * 1e3, bytes / tm / 1e9);
  }

  // (c) transposed copy
  {
    const std::size_t n = 4096, count = n * n;
    std::vector<float> x(count), y(count);
    for (auto& v : x) v = u(rng);
    const double bytes = count * sizeof(float);
    const Layout tr(Shape{n, n}, {1, n}, 0);
    const double tt = best_seconds(5, [&] { cb::copy_strided_src_<float>(x, y, 0, tr); });
    const double tc = best_seconds(5, [&] {
      cb::copy_strided_src_<float>(x, y, 0, Layout::contiguous(Shape{n, n}));
    });
    std::printf("copy [4096, 4096] f32: transposed view %.2f ms (%.1f GB/s), contiguous %.2f ms "
                "(%.1f GB/s)\n",
                tt * 1e3, bytes / tt / 1e9, tc * 1e3, bytes / tc / 1e9);
  }
  return 0;
}
