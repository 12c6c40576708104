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
// The split input rows of the images a patch is built from at a time hold
// about this many elements (at least one image's plane, at most eight).
constexpr std::size_t kSplitElems = 8192;

// Whether the compiler has __builtin_shufflevector.
#if defined(__clang__) || (defined(__GNUC__) && __GNUC__ >= 12)
#define ONDREL_WG_EVEN_LANES 1
#else
#define ONDREL_WG_EVEN_LANES 0
#endif

// One input row split by column phase: phase e holds columns e, e + stride,
// ... from `margin` on (the zeros around them are the caller's, never
// written here). Wide: the copy built for 32-byte vectors.
template <bool Wide, class F>
ONDREL_LOOP_INLINE void split_row(const F* x, std::size_t w, std::size_t stride, std::size_t len, std::size_t margin,
                                  F* out) {
  if (stride == 1) {
    std::memcpy(out + margin, x, w * sizeof(F));
    return;
  }
  std::size_t j = 0;
#if ONDREL_WG_EVEN_LANES
  if constexpr (std::is_same_v<F, float>) {
    if (stride == 2) {
      // Both phases from each 2L columns: the even and the odd lanes.
      F* even = out + margin;
      F* odd = out + len + margin;
      if constexpr (Wide) {
        typedef float Lanes __attribute__((vector_size(32)));
        for (; 2 * (j + 8) <= w; j += 8) {
          Lanes lo, hi;
          std::memcpy(&lo, x + 2 * j, sizeof lo);
          std::memcpy(&hi, x + 2 * j + 8, sizeof hi);
          // Within each half first (one shuffle of the pair), then the
          // halves' middle quarters swapped.
          const Lanes te = __builtin_shufflevector(lo, hi, 0, 2, 8, 10, 4, 6, 12, 14);
          const Lanes to = __builtin_shufflevector(lo, hi, 1, 3, 9, 11, 5, 7, 13, 15);
          const Lanes e = __builtin_shufflevector(te, te, 0, 1, 4, 5, 2, 3, 6, 7);
          const Lanes o = __builtin_shufflevector(to, to, 0, 1, 4, 5, 2, 3, 6, 7);
          std::memcpy(even + j, &e, sizeof e);
          std::memcpy(odd + j, &o, sizeof o);
        }
      } else {
        typedef float Lanes __attribute__((vector_size(16)));
        for (; 2 * (j + 4) <= w; j += 4) {
          Lanes lo, hi;
          std::memcpy(&lo, x + 2 * j, sizeof lo);
          std::memcpy(&hi, x + 2 * j + 4, sizeof hi);
          const Lanes e = __builtin_shufflevector(lo, hi, 0, 2, 4, 6), o = __builtin_shufflevector(lo, hi, 1, 3, 5, 7);
          std::memcpy(even + j, &e, sizeof e);
          std::memcpy(odd + j, &o, sizeof o);
        }
      }
      if (2 * j >= w) return;
    }
  }
#endif
  for (std::size_t e = 0; e < stride; ++e) {
    F* d = out + e * len + margin;
    for (std::size_t i = j; i * stride + e < w; ++i) d[i] = x[i * stride + e];
  }
}

// n elements copied (N of them when N > 0: straight-line copies, whole
// 32-byte vectors in the wide copy).
template <bool Wide, class F, std::size_t N>
ONDREL_LOOP_INLINE void copy_run(F* d, const F* s, std::size_t n) {
  if constexpr (Wide && std::is_same_v<F, float> && N > 0 && N % 8 == 0) {
    typedef float Lanes __attribute__((vector_size(32)));
    for (std::size_t k = 0; k < N; k += 8) {
      Lanes v;
      std::memcpy(&v, s + k, sizeof v);
      std::memcpy(d + k, &v, sizeof v);
    }
  } else if constexpr (N > 0) {
    std::memcpy(d, s, N * sizeof(F));
  } else {
    std::memcpy(d, s, n * sizeof(F));
  }
}

// `rows` runs of n zeros from d on (N of them each when N > 0).
template <class F, std::size_t N>
ONDREL_LOOP_INLINE F* zero_runs(F* d, std::size_t rows, std::size_t n) {
  if constexpr (N > 0) {
    for (std::size_t i = 0; i < rows; ++i, d += N)
      for (std::size_t k = 0; k < N; ++k) d[k] = F{};
    return d;
  } else {
    std::fill(d, d + rows * n, F{});
    return d + rows * n;
  }
}

// Where the patch rows of a tile read the split input rows. The rows of a
// few images' planes of one input channel are split by column phase into
// one buffer (the block's image b, row y, phase e at ((b * h + y) * stride +
// e) * len; `margin` zeros before each phase's columns); kernel column kw reads phase
// col_phase[kw] from index col_at[kw] on, and kernel row kh reads input row
// oy * stride + kh * dilation - padding for the output rows
// [oy_lo[kh], oy_hi[kh]) (the others are in the padding).
struct PatchPlan {
  std::size_t st, margin, len;
  std::vector<std::size_t> col_phase, col_at, oy_lo, oy_hi;

  PatchPlan(const ConvWeightGrad& p, std::size_t h, std::size_t w, std::size_t oh, std::size_t ow)
      : st(p.stride), margin((p.padding + p.stride - 1) / p.stride + 1),
        len(margin + (w + st - 1) / st + (p.k_w * p.dilation) / st + ow + 1),
        col_phase(p.k_w), col_at(p.k_w), oy_lo(p.k_h), oy_hi(p.k_h) {
    const int64_t sti = static_cast<int64_t>(st);
    for (std::size_t kw = 0; kw < p.k_w; ++kw) {
      // Input column ox * stride + kw * dilation - padding = stride * (ox + m) + e.
      const int64_t off = static_cast<int64_t>(kw * p.dilation) - static_cast<int64_t>(p.padding);
      const int64_t m = off >= 0 ? off / sti : -((-off + sti - 1) / sti);
      col_phase[kw] = static_cast<std::size_t>(off - m * sti);
      col_at[kw] = static_cast<std::size_t>(static_cast<int64_t>(margin) + m);
    }
    for (std::size_t kh = 0; kh < p.k_h; ++kh) {
      // 0 <= oy * stride + kh * dilation - padding < h.
      const int64_t off = static_cast<int64_t>(kh * p.dilation) - static_cast<int64_t>(p.padding);
      const int64_t lo = off >= 0 ? 0 : (-off + sti - 1) / sti;
      const int64_t end = static_cast<int64_t>(h) - off;
      const int64_t hi = end <= 0 ? 0 : (end + sti - 1) / sti;
      oy_lo[kh] = static_cast<std::size_t>(std::min<int64_t>(lo, static_cast<int64_t>(oh)));
      oy_hi[kh] = std::max(oy_lo[kh], static_cast<std::size_t>(std::min<int64_t>(hi, static_cast<int64_t>(oh))));
    }
  }
};

// The patch of tile rows [r0, r1) of the gradient's kernel taps (channel,
// kernel row, kernel column) as rows of the n * oh * ow products' inner
// index (image, output row, output column): the door's patch transposed.
// Channel by channel, the planes of `block` images at a time are split into
// `rows`, then each kernel tap's row of the patch is written for them.
template <bool Wide, class F, std::size_t N>
ONDREL_LOOP_INLINE void tile_patch_body(const F* x, std::size_t n, std::size_t c_in, std::size_t h, std::size_t w,
                                        std::size_t oh, std::size_t ow, const ConvWeightGrad& p, const PatchPlan& pl,
                                        std::size_t block, std::size_t r0, std::size_t r1, F* rows, F* patch) {
  const std::size_t taps = p.k_h * p.k_w, inner = n * oh * ow;
  const std::size_t st = pl.st, row_len = st * pl.len, step = st * row_len, plane_len = h * row_len;
  for (std::size_t ci = r0 / taps; ci * taps < r1 && ci < c_in; ++ci) {
    for (std::size_t b0 = 0; b0 < n; b0 += block) {
      const std::size_t b1 = std::min(n, b0 + block);
      for (std::size_t b = b0; b < b1; ++b) {
        const F* plane = x + (b * c_in + ci) * h * w;
        F* into = rows + (b - b0) * plane_len;
        for (std::size_t y = 0; y < h; ++y)
          split_row<Wide>(plane + y * w, w, st, pl.len, pl.margin, into + y * row_len);
      }
      for (std::size_t kh = 0; kh < p.k_h; ++kh) {
        const std::size_t lo = pl.oy_lo[kh], hi = pl.oy_hi[kh];
        // The input row of output row lo (any row when none is inside).
        const std::size_t iy = lo < hi ? lo * st + kh * p.dilation - p.padding : 0;
        for (std::size_t kw = 0; kw < p.k_w; ++kw) {
          const std::size_t r = ci * taps + kh * p.k_w + kw;
          if (r < r0 || r >= r1) continue;
          F* d = patch + (r - r0) * inner + b0 * oh * ow;
          const F* s0 = rows + iy * row_len + pl.col_phase[kw] * pl.len + pl.col_at[kw];
          for (std::size_t b = b0; b < b1; ++b, s0 += plane_len) {
            d = zero_runs<F, N>(d, lo, ow);
            const F* s = s0;
            for (std::size_t oy = lo; oy < hi; ++oy, d += ow, s += step) copy_run<Wide, F, N>(d, s, ow);
            d = zero_runs<F, N>(d, oh - hi, ow);
          }
        }
      }
    }
  }
}

template <class F, std::size_t N>
void tile_patch_any(const F* x, std::size_t n, std::size_t c_in, std::size_t h, std::size_t w, std::size_t oh,
                    std::size_t ow, const ConvWeightGrad& p, const PatchPlan& pl, std::size_t block, std::size_t r0,
                    std::size_t r1, F* rows, F* patch) {
  tile_patch_body<false, F, N>(x, n, c_in, h, w, oh, ow, p, pl, block, r0, r1, rows, patch);
}

#if ONDREL_WIDE_X86
// The same copies at the full vector width.
template <std::size_t N>
ONDREL_WIDE_TARGET void tile_patch_wide(const float* x, std::size_t n, std::size_t c_in, std::size_t h, std::size_t w,
                                        std::size_t oh, std::size_t ow, const ConvWeightGrad& p, const PatchPlan& pl,
                                        std::size_t block, std::size_t r0, std::size_t r1, float* rows, float* patch) {
  tile_patch_body<true, float, N>(x, n, c_in, h, w, oh, ow, p, pl, block, r0, r1, rows, patch);
}
#endif

template <class F, std::size_t N>
void tile_patch_n(const F* x, std::size_t n, std::size_t c_in, std::size_t h, std::size_t w, std::size_t oh,
                  std::size_t ow, const ConvWeightGrad& p, std::size_t r0, std::size_t r1, F* patch) {
  const PatchPlan pl(p, h, w, oh, ow);
  // The split rows of a few images' planes: zeroed once, after which every
  // split writes the same places.
  const std::size_t plane_len = h * pl.st * pl.len;
  const std::size_t block = std::clamp<std::size_t>(kSplitElems / std::max<std::size_t>(plane_len, 1), 1, 8);
  std::vector<F> rows(std::min(block, n) * plane_len, F{});
#if ONDREL_WIDE_X86
  if constexpr (std::is_same_v<F, float>)
    if (cpu_backend::wide_vectors())
      return tile_patch_wide<N>(x, n, c_in, h, w, oh, ow, p, pl, block, r0, r1, rows.data(), patch);
#endif
  tile_patch_any<F, N>(x, n, c_in, h, w, oh, ow, p, pl, block, r0, r1, rows.data(), patch);
}

template <class F>
void tile_patch(const F* x, std::size_t n, std::size_t c_in, std::size_t h, std::size_t w, std::size_t oh,
                std::size_t ow, const ConvWeightGrad& p, std::size_t r0, std::size_t r1, F* patch) {
  switch (ow) {
    case 8: return tile_patch_n<F, 8>(x, n, c_in, h, w, oh, ow, p, r0, r1, patch);
    case 16: return tile_patch_n<F, 16>(x, n, c_in, h, w, oh, ow, p, r0, r1, patch);
    default: return tile_patch_n<F, 0>(x, n, c_in, h, w, oh, ow, p, r0, r1, patch);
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
    tile_patch<F>(x, n, c_in, h, w, oh, ow, p, r0, r1, patch.data());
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
