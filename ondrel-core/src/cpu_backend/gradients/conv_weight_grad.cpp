// The weight gradient of a 2-D convolution (conv_weight_grad.hpp).
#include "cpu_backend/vectorize.hpp"

#include "ondrel/cpu_backend/gradients/conv_weight_grad.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "ondrel/cpu_backend/convolution/convolution.hpp"
#include "ondrel/cpu_backend/memory/host_vec.hpp"
#include "ondrel/cpu_backend/products/matmul.hpp"
#include "ondrel/cpu_backend/support/host_rows.hpp"
#include "ondrel/thread_pool.hpp"

namespace ondrel::cpu {
namespace {

// The tiles of the door's convolution (convolution_2d_tiled.cpp): at most
// kTile kernel taps of the gradient per tile, fewer when the tile's patch
// would pass kPatchElems elements.
constexpr std::size_t kTile = 512;
constexpr std::size_t kPatchElems = std::size_t{1} << 21;

// Whether the compiler has __builtin_shufflevector.
#if defined(__clang__) || (defined(__GNUC__) && __GNUC__ >= 12)
#define ONDREL_WG_EVEN_LANES 1
#else
#define ONDREL_WG_EVEN_LANES 0
#endif

// One input row split by column phase: phase e holds columns e, e + stride,
// ... from `margin` on (the zeros around them are the caller's, never
// written here).
template <class F>
void split_row(const F* x, std::size_t w, std::size_t stride, std::size_t len, std::size_t margin, F* out) {
  std::size_t j = 0;
#if ONDREL_WG_EVEN_LANES
  if constexpr (std::is_same_v<F, float>) {
    if (stride == 2) {
      // Both phases from each eight columns: the even and the odd lanes.
      using Lanes = float __attribute__((vector_size(16)));
      F* even = out + margin;
      F* odd = out + len + margin;
      for (; 2 * (j + 4) <= w; j += 4) {
        Lanes lo, hi;
        std::memcpy(&lo, x + 2 * j, sizeof lo);
        std::memcpy(&hi, x + 2 * j + 4, sizeof hi);
        const Lanes e = __builtin_shufflevector(lo, hi, 0, 2, 4, 6), o = __builtin_shufflevector(lo, hi, 1, 3, 5, 7);
        std::memcpy(even + j, &e, sizeof e);
        std::memcpy(odd + j, &o, sizeof o);
      }
    }
  }
#endif
  for (std::size_t e = 0; e < stride; ++e) {
    F* d = out + e * len + margin;
    for (std::size_t i = j; i * stride + e < w; ++i) d[i] = x[i * stride + e];
  }
}

// n elements copied (N of them when N > 0: straight-line copies).
template <class F, std::size_t N>
void copy_run(F* d, const F* s, std::size_t n) {
  if constexpr (N > 0) std::memcpy(d, s, N * sizeof(F));
  else std::memcpy(d, s, n * sizeof(F));
}

// The patch of tile rows [r0, r1) of the gradient's kernel taps (channel,
// kernel row, kernel column) as rows of the n * oh * ow products' inner
// index (image, output row, output column): the door's patch transposed.
template <class F, std::size_t N>
void tile_patch(const F* x, std::size_t n, std::size_t c_in, std::size_t h, std::size_t w, std::size_t oh,
                std::size_t ow, const ConvWeightGrad& p, std::size_t r0, std::size_t r1, F* patch) {
  const std::size_t taps = p.k_h * p.k_w, inner = n * oh * ow, st = p.stride;
  // Each kernel column's run: phase e of the row from index `at` on.
  const std::size_t margin = (p.padding + st - 1) / st + 1;
  const std::size_t len = margin + (w + st - 1) / st + (p.k_w * p.dilation) / st + ow + 1;
  std::vector<std::size_t> col_phase(p.k_w), col_at(p.k_w);
  for (std::size_t kw = 0; kw < p.k_w; ++kw) {
    // Input column ox * stride + kw * dilation - padding = stride * (ox + m) + e.
    const int64_t off = static_cast<int64_t>(kw * p.dilation) - static_cast<int64_t>(p.padding);
    const int64_t sti = static_cast<int64_t>(st);
    const int64_t m = off >= 0 ? off / sti : -((-off + sti - 1) / sti);
    col_phase[kw] = static_cast<std::size_t>(off - m * sti);
    col_at[kw] = static_cast<std::size_t>(static_cast<int64_t>(margin) + m);
  }
  std::vector<F> rows(h * st * len, F{});
  for (std::size_t ci = r0 / taps; ci * taps < r1; ++ci) {
    for (std::size_t b = 0; b < n; ++b) {
      const F* plane = x + (b * c_in + ci) * h * w;
      for (std::size_t y = 0; y < h; ++y) split_row(plane + y * w, w, st, len, margin, rows.data() + y * st * len);
      for (std::size_t kh = 0; kh < p.k_h; ++kh)
        for (std::size_t kw = 0; kw < p.k_w; ++kw) {
          const std::size_t r = ci * taps + kh * p.k_w + kw;
          if (r < r0 || r >= r1) continue;
          F* dst = patch + (r - r0) * inner + b * oh * ow;
          const F* from = rows.data() + col_phase[kw] * len + col_at[kw];
          for (std::size_t oy = 0; oy < oh; ++oy, dst += ow) {
            const int64_t iy = static_cast<int64_t>(oy * st + kh * p.dilation) - static_cast<int64_t>(p.padding);
            if (iy < 0 || iy >= static_cast<int64_t>(h)) std::fill(dst, dst + ow, F{});
            else copy_run<F, N>(dst, from + static_cast<std::size_t>(iy) * st * len, ow);
          }
        }
    }
  }
}

// The gradient's (c_out, c_in * k_h * k_w) matrix, tile by tile as the
// door's convolution cuts its output: each tile one product of the gradient
// as a (c_out, n * oh * ow) matrix by the tile's patch (the same matrices
// as the door's, its patch read transposed).
template <class F>
Result<HostVec<F>> tiled_weight_grad(const F* x, const F* g, std::size_t n, std::size_t c_in, std::size_t h,
                                     std::size_t w, std::size_t c_out, std::size_t oh, std::size_t ow,
                                     const ConvWeightGrad& p) {
  const std::size_t inner = n * oh * ow, all = c_in * p.k_h * p.k_w, plane = oh * ow;
  // The gradient with the images inside the channels: (c_out, n * oh * ow).
  HostVec<F> gflat = host_vec_uninit<F>(c_out * inner);
  for (std::size_t co = 0; co < c_out; ++co)
    for (std::size_t b = 0; b < n; ++b)
      std::memcpy(gflat.data() + co * inner + b * plane, g + (b * c_out + co) * plane, plane * sizeof(F));
  const Layout gl = Layout::contiguous(Shape({c_out, inner}));
  HostVec<F> out = host_vec_uninit<F>(c_out * all);
  const std::size_t cols = std::clamp<std::size_t>(kPatchElems / std::max<std::size_t>(inner, 1), 1, kTile);
  const std::size_t num_tiles = (all + cols - 1) / cols;
  Status st = parallel_for(num_tiles, [&](std::size_t t) -> Status {
    const std::size_t r0 = t * cols, r1 = std::min(all, r0 + cols), size = r1 - r0;
    HostVec<F> patch = host_vec_uninit<F>(size * inner);
    switch (ow) {
      case 8: tile_patch<F, 8>(x, n, c_in, h, w, oh, ow, p, r0, r1, patch.data()); break;
      case 16: tile_patch<F, 16>(x, n, c_in, h, w, oh, ow, p, r0, r1, patch.data()); break;
      default: tile_patch<F, 0>(x, n, c_in, h, w, oh, ow, p, r0, r1, patch.data()); break;
    }
    // The patch as the door's (inner, size) matrix: its transpose's layout.
    const Layout pl = ONDREL_TRY(Layout::contiguous(Shape({size, inner})).transpose(0, 1));
    HostVec<F> prod = ONDREL_TRY((cpu_backend::MatMul{1, c_out, size, inner}.f<F>(std::span<const F>(gflat), gl,
                                                                                   std::span<const F>(patch), pl)));
    for (std::size_t co = 0; co < c_out; ++co)
      std::memcpy(out.data() + co * all + r0, prod.data() + co * size, size * sizeof(F));
    return {};
  });
  if (!st.ok()) return std::move(st).error();
  return out;
}

// Whether the products read the patch transposed (built as rows of the
// inner index, which costs a fraction of the door's rows of kernel taps):
// float32 products whose every tile passes kTransposedMinMacs multiply-adds.
// The BLAS gives such products the same sums whichever way an operand is
// laid out; smaller ones go to its kernels for small products, which sum a
// transposed operand in another order, and take the door's patch.
constexpr std::size_t kTransposedMinMacs = std::size_t{1} << 21;

template <class F>
bool reads_patch_transposed(std::size_t c_out, std::size_t all, std::size_t inner) {
  if (!std::is_same_v<F, float>) return false;
  const std::size_t cols = std::clamp<std::size_t>(kPatchElems / std::max<std::size_t>(inner, 1), 1, kTile);
  const std::size_t last = all % cols == 0 ? cols : all % cols;
  return c_out * std::min(cols, all) * inner >= kTransposedMinMacs && c_out * last * inner >= kTransposedMinMacs;
}

}  // namespace

template <class F>
Result<Tensor> conv2d_weight_grad(const Tensor& input, const Tensor& g, const ConvWeightGrad& p) {
  constexpr DType dt = std::is_same_v<F, double> ? DType::F64 : DType::F32;
  const auto [n, c_in, h, w] = ONDREL_TRY(input.shape().dims4());
  const auto [gn, c_out, oh, ow] = ONDREL_TRY(g.shape().dims4());
  if (gn != n || n * c_in * h * w == 0 || c_out * oh * ow == 0 || p.k_h * p.k_w == 0)
    return Error::msg("conv2d weight gradient: the operands do not fit");
  // The swapped roles: c_in images of n channels, an (oh, ow) kernel.
  const ParamsConv2D q{c_in, h, w, oh, ow, c_out, n, p.padding, p.dilation, p.stride, std::nullopt};
  const auto dims = ONDREL_TRY(q.out_dims());
  std::size_t kh = dims[2], kw = dims[3];
  if (kh < p.k_h || kw < p.k_w) return Error::msg("conv2d weight gradient: the gradient is not of the output's size");
  const auto operands = ONDREL_TRY(HostRows<F>::of_all({&input, &g}, dt));
  const Layout xl = ONDREL_TRY(Layout::contiguous(Shape({n, c_in, h, w})).transpose(0, 1));
  const Layout gl = ONDREL_TRY(Layout::contiguous(Shape({n, c_out, oh, ow})).transpose(0, 1));
  const std::span<const F> xs(operands[0].data(), n * c_in * h * w), gs(operands[1].data(), n * c_out * oh * ow);
  HostVec<F> full;
  if (oh == 1 && ow == 1) {
    // A kernel of one tap: the 1x1 paths, whose output is cut below.
    cpu_backend::Conv2D conv;
    conv.p = &q;
    full = ONDREL_TRY((conv.f<F>(xs, xl, gs, gl)));
  } else if (reads_patch_transposed<F>(c_out, c_in * p.k_h * p.k_w, n * oh * ow)) {
    // Only the kernel's window of the door's output, already in the
    // gradient's (c_out, c_in, k_h, k_w) order.
    HostVec<F> wg = ONDREL_TRY(tiled_weight_grad<F>(operands[0].data(), operands[1].data(), n, c_in, h, w, c_out, oh,
                                                    ow, p));
    return Tensor::from_vec_impl<F>(std::move(wg), Shape({c_out, c_in, p.k_h, p.k_w}), input.device(), false);
  } else {
    // Only the kernel's window of the output (the door composition pads or
    // cuts the input so that its output is that window).
    full = ONDREL_TRY((cpu_backend::conv2d_tiled<F>(q, xs, xl, gs, gl, cpu_backend::OutWindow{p.k_h, p.k_w})));
    kh = p.k_h;
    kw = p.k_w;
  }
  HostVec<F> out = host_vec_uninit<F>(c_out * c_in * p.k_h * p.k_w);
  F* o = out.data();
  for (std::size_t co = 0; co < c_out; ++co)
    for (std::size_t ci = 0; ci < c_in; ++ci)
      for (std::size_t y = 0; y < p.k_h; ++y) {
        const F* src = full.data() + ((ci * c_out + co) * kh + y) * kw;
        for (std::size_t x = 0; x < p.k_w; ++x) *o++ = src[x];
      }
  return Tensor::from_vec_impl<F>(std::move(out), Shape({c_out, c_in, p.k_h, p.k_w}), input.device(), false);
}

template Result<Tensor> conv2d_weight_grad<float>(const Tensor&, const Tensor&, const ConvWeightGrad&);
template Result<Tensor> conv2d_weight_grad<double>(const Tensor&, const Tensor&, const ConvWeightGrad&);

}  // namespace ondrel::cpu
