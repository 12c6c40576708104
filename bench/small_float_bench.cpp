// Throughput of the kernels whose cost is mostly the scalar conversions of the
// 16-bit and 8-bit floats: unary kernels, the affine map and element casts on
// 4M contiguous elements. Best of 5 runs, in millions of elements per second.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "cpu_backend/casts/cast_kernels.hpp"
#include "ondrel/cpu_backend/unary/affine.hpp"
#include "ondrel/cpu_backend/unary/unary.hpp"

namespace {

// 4 << 20 is 4,194,304, exactly 2048 x 2048, which the transposed view at the end of main relies
// on.
constexpr std::size_t kN = std::size_t{4} << 20;

double best_rate(const std::function<void()>& f) {
  double best = 0;
  for (int r = 0; r < 5; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The highest rate belongs to the fastest run, so this is the best-of-five time turned into
    // elements per second.
    best = std::max(best, static_cast<double>(kN) / s);
  }
  return best;
}

volatile unsigned g_sink;

// Fills the vector with random bit patterns rather than random values, so NaNs, infinities (where
// the format has them) and subnormals take part and the kernels' special cases are exercised. The
// fixed seed gives the same patterns on each run.
template <class T>
std::vector<T> inputs(unsigned mask) {
  std::mt19937 rng(3);
  std::vector<T> v(kN);
  for (auto& x : v) {
    const auto b = rng() & mask;
    // Only the first sizeof(T) bytes of b are copied. On a little-endian machine these are the low
    // bytes, the ones the mask keeps.
    std::memcpy(&x, &b, sizeof(T));
  }
  return v;
}

template <class Op, class T>
void unary_row(const char* name, const std::vector<T>& x) {
  const ondrel::Layout layout({kN}, {1}, 0);
  const double r = best_rate([&] {
    auto y = ondrel::unary_kernel<Op, T>(std::span<const T>(x), layout);
    // The result is stored as raw bits so that no float conversion is added to the timed region.
    // bit_cast needs equal sizes, so T must be one or two bytes wide.
    g_sink = std::bit_cast<std::conditional_t<sizeof(T) == 2, uint16_t, uint8_t>>(y[kN / 2]);
  });
  std::printf("%-22s %10.1f\n", name, r / 1e6);
}

template <class T>
void affine_row(const char* name, const std::vector<T>& x) {
  const ondrel::Layout layout({kN}, {1}, 0);
  // The parameters are converted to T once, outside the timed region.
  const T mul = ondrel::affine_param<T>(1.5), add = ondrel::affine_param<T>(-0.25);
  const double r = best_rate([&] {
    auto y = ondrel::affine_kernel<T>(std::span<const T>(x), layout, mul, add);
    g_sink = std::bit_cast<std::conditional_t<sizeof(T) == 2, uint16_t, uint8_t>>(y[kN / 2]);
  });
  std::printf("%-22s %10.1f\n", name, r / 1e6);
}

// s and d are type codes and dw is the byte width of d. src must hold kN elements of type s, since
// the view covers that many.
void cast_row(const char* name, int s, int d, std::size_t dw, const std::vector<unsigned char>& src) {
  using namespace ondrel::cast;
  std::vector<unsigned char> dst(kN * dw);
  CastView view;
  view.form = CastView::Form::Single;
  view.len = kN;
  view.total = kN;
  CastFn fn = cast_kernel(s, d);
  const double r = best_rate([&] {
    fn(src.data(), kN, view, dst.data());
    // One byte from the middle of the output is enough to make the result observable. For wider
    // types, kN / 2 is a byte offset, not an element index.
    g_sink = dst[kN / 2];
  });
  std::printf("%-22s %10.1f\n", name, r / 1e6);
}

}  // namespace

int main() {
  std::printf("%zu elements; Melem/s (best of 5)\n", kN);
  const auto h = inputs<ondrel::f16>(0xFFFF);
  const auto b = inputs<ondrel::bf16>(0xFFFF);
  const auto e = inputs<ondrel::f8e4m3>(0xFF);
  unary_row<ondrel::Abs>("unary abs bf16", b);
  unary_row<ondrel::Abs>("unary abs f16", h);
  unary_row<ondrel::Abs>("unary abs f8e4m3", e);
  unary_row<ondrel::Sqr>("unary sqr f16", h);
  unary_row<ondrel::Sqr>("unary sqr f8e4m3", e);
  unary_row<ondrel::Erf>("unary erf f16", h);
  unary_row<ondrel::GeluErf>("unary gelu bf16", b);
  unary_row<ondrel::Silu>("unary silu f8e4m3", e);
  affine_row<ondrel::bf16>("affine bf16", b);
  affine_row<ondrel::f16>("affine f16", h);
  affine_row<ondrel::f8e4m3>("affine f8e4m3", e);
  std::vector<unsigned char> f64(kN * 8), f32(kN * 4), f8(kN), b16(kN * 2);
  std::mt19937 rng(5);
  for (std::size_t i = 0; i < kN; ++i) {
    // The values span about -10.03 to 10.03, which is within the finite range of both F16 and
    // F8E4M3, so the casts from F64 and F32 do not overflow.
    const double v = (static_cast<double>(rng() % 2000001) - 1000000.0) / 99700.0;
    const float f = static_cast<float>(v);
    std::memcpy(&f64[i * 8], &v, 8);
    std::memcpy(&f32[i * 4], &f, 4);
  }
  // The F8E4M3 and BF16 sources reuse the random bit patterns made above, so unlike the F32 and
  // F64 data they include NaNs.
  std::memcpy(f8.data(), e.data(), kN);
  std::memcpy(b16.data(), b.data(), kN * 2);
  // Type codes: BF16 6, F16 7, F32 8, F64 9, F8E4M3 10.
  cast_row("cast F64->F16", 9, 7, 2, f64);
  cast_row("cast F64->F8E4M3", 9, 10, 1, f64);
  cast_row("cast F32->F8E4M3", 8, 10, 1, f32);
  cast_row("cast F8E4M3->F32", 10, 8, 4, f8);
  cast_row("cast BF16->F32", 6, 8, 4, b16);
  cast_row("cast BF16->F16", 6, 7, 2, b16);
  // Strided views: every other element, and a transposed 2048 x 2048 matrix.
  {
    using namespace ondrel::cast;
    // The source has 2 * kN floats of 4 bytes, because reading every other one must still yield kN
    // elements. The output needs 2 bytes for each.
    std::vector<unsigned char> wide(kN * 2 * 4), out(kN * 2);
    CastView rows;
    rows.form = CastView::Form::Rows;
    // The view is kN blocks of one element whose starts lie 2 apart. The last one begins at 2 *
    // (kN - 1) = 8,388,606, just inside the 8,388,608 source elements.
    rows.block_len = 1;
    rows.count = kN;
    rows.block_stride = 2;
    rows.total = kN;
    CastFn fn = cast_kernel(8, 7);
    const double r = best_rate([&] {
      // The second argument is the source length in elements, here twice the number converted.
      fn(wide.data(), kN * 2, rows, out.data());
      g_sink = out[kN / 2];
    });
    std::printf("%-22s %10.1f\n", "cast F32->F16 stride 2", r / 1e6);
    // With strides 1 and 2048, position (i, j) refers to source element i + 2048 * j; (3, 5), for
    // example, is element 10,243. Neighbours along the last dimension are thus 4096 bytes apart in
    // BF16.
    std::size_t dims[2] = {2048, 2048}, strides[2] = {1, 2048};
    CastView tr;
    tr.form = CastView::Form::Indexed;
    tr.block_len = 1;
    tr.outer_dims = dims;
    tr.outer_strides = strides;
    tr.outer_rank = 2;
    // The total must match the product of the dimensions, 2048 * 2048, which is kN.
    tr.total = kN;
    std::vector<unsigned char> out32(kN * 4);
    CastFn fn2 = cast_kernel(6, 8);
    const double t = best_rate([&] {
      fn2(b16.data(), kN, tr, out32.data());
      g_sink = out32[kN / 2];
    });
    std::printf("%-22s %10.1f\n", "cast BF16->F32 transp", t / 1e6);
  }
  return 0;
}
