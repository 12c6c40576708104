// The gradients of layer normalisation, row by row. Each row's two sums run
// in element order; the element steps around them are vector loops (float32
// rows also as a copy for the machine's full vector width), which make the
// same IEEE operations per element as a scalar loop.
#include "cpu_backend/vectorize.hpp"
#include "ondrel/cpu_backend/gradients/direct_grads.hpp"

#include <algorithm>
#if ONDREL_WIDE_X86
#include <immintrin.h>
#endif
#include <optional>
#include <type_traits>
#include <vector>

#include "ondrel/cpu_backend/memory/host_vec.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "ondrel/cpu_backend/support/host_rows.hpp"

namespace ondrel::cpu {
namespace {

using ondrel::DType;
using ondrel::Result;
using ondrel::Tensor;

// A block of R consecutive rows: x and g the first row's input and output
// gradient elements, w the weight (none: 1), mu and rs the rows'
// statistics, m the row length as F. Writes the input's gradient to o; xhat
// and d are scratch of R * n elements each. With gw and gb, the rows' terms
// of the weight's and bias's gradients are added onto them, row after row.
template <class F>
struct NormRows {
  const F* x;
  const F* g;
  const F* w;
  const F* mu;
  const F* rs;
  F m;
  F* o;
  F* xhat;
  F* d;
  std::size_t n;
  F* gw;
  F* gb;
};

// The sums of R rows of n elements, n apart, each in element order: the
// rows' chains of additions interleave, and every row's sum is the one its
// own loop would give.
template <class F, std::size_t R>
ONDREL_LOOP_INLINE void ordered_sums(const F* v, std::size_t n, F* out) {
  F s[R] = {};
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < R; ++i) s[i] += v[i * n + j];
  for (std::size_t i = 0; i < R; ++i) out[i] = s[i];
}

#if ONDREL_WIDE_X86
// The 8 x 8 block of floats at rows v[0..7] (each 8 wide), transposed in
// place: v[k] then holds column k, lane i from row i.
ONDREL_WIDE_TARGET ONDREL_LOOP_INLINE void transpose8(__m256 (&v)[8]) {
  __m256 a[8], b[8];
  for (int i = 0; i < 8; i += 2) {
    a[i] = _mm256_unpacklo_ps(v[i], v[i + 1]);
    a[i + 1] = _mm256_unpackhi_ps(v[i], v[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    b[i] = _mm256_shuffle_ps(a[i], a[i + 2], 0x44);
    b[i + 1] = _mm256_shuffle_ps(a[i], a[i + 2], 0xEE);
    b[i + 2] = _mm256_shuffle_ps(a[i + 1], a[i + 3], 0x44);
    b[i + 3] = _mm256_shuffle_ps(a[i + 1], a[i + 3], 0xEE);
  }
  for (int i = 0; i < 4; ++i) {
    v[i] = _mm256_permute2f128_ps(b[i], b[i + 4], 0x20);
    v[i + 4] = _mm256_permute2f128_ps(b[i], b[i + 4], 0x31);
  }
}

// ordered_sums of the 8 rows of d and of the products d * xhat (each
// rounded), with lane i carrying row i: tiles of 8 x 8 are transposed so
// that each step adds one column, the elements still in order.
ONDREL_WIDE_TARGET void ordered_sum_pair8(const float* d, const float* xhat, std::size_t n,
                                      float* sd, float* sdx) {
  __m256 s = _mm256_setzero_ps(), sx = _mm256_setzero_ps();
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    __m256 dv[8], xv[8];
    for (std::size_t i = 0; i < 8; ++i) {
      dv[i] = _mm256_loadu_ps(d + i * n + j);
      xv[i] = _mm256_loadu_ps(xhat + i * n + j);
    }
    transpose8(dv);
    transpose8(xv);
    for (std::size_t k = 0; k < 8; ++k) {
      s = _mm256_add_ps(s, dv[k]);
      sx = _mm256_add_ps(sx, _mm256_mul_ps(dv[k], xv[k]));
    }
  }
  _mm256_storeu_ps(sd, s);
  _mm256_storeu_ps(sdx, sx);
  for (; j < n; ++j)
    for (std::size_t i = 0; i < 8; ++i) {
      sd[i] += d[i * n + j];
      sdx[i] += d[i * n + j] * xhat[i * n + j];
    }
}
#endif

// gw += g * xhat and gb += g over one row of n.
template <class F>
ONDREL_LOOP_INLINE void affine_sums_body(const F* g, const F* xhat, F* gw, F* gb, std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) {
    gw[j] = gw[j] + g[j] * xhat[j];
    gb[j] = gb[j] + g[j];
  }
}

// The same with the row's normalised input made again from x, mu and rs, as
// norm_rows_body makes it (the same operations, so the same bits).
template <class F>
ONDREL_LOOP_INLINE void affine_sums_of_input_body(const F* g, const F* x, F mu, F rs, F* gw, F* gb,
                                                  std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) {
    const F xhat = (x[j] - mu) * rs;
    gw[j] = gw[j] + g[j] * xhat;
    gb[j] = gb[j] + g[j];
  }
}

// Tiles: the two sums by ordered_sum_pair8 (AVX2 copies of blocks of 8
// float rows).
template <class F, std::size_t R, bool Tiles = false>
ONDREL_LOOP_INLINE void norm_rows_body(const NormRows<F>& r) {
  const std::size_t n = r.n;
  for (std::size_t i = 0; i < R; ++i) {
    const F mu = r.mu[i], rs = r.rs[i];
    const F* x = r.x + i * n;
    F* xhat = r.xhat + i * n;
    for (std::size_t j = 0; j < n; ++j) xhat[j] = (x[j] - mu) * rs;
  }
  if (r.gw)
    for (std::size_t i = 0; i < R; ++i) affine_sums_body(r.g + i * n, r.xhat + i * n, r.gw, r.gb, n);
  const F* d = r.g;
  if (r.w) {
    for (std::size_t i = 0; i < R; ++i) {
      const F* g = r.g + i * n;
      F* di = r.d + i * n;
      for (std::size_t j = 0; j < n; ++j) di[j] = g[j] * r.w[j];
    }
    d = r.d;
  }
  F sd[R], sdx[R];
#if ONDREL_WIDE_X86
  if constexpr (Tiles) {
    ordered_sum_pair8(d, r.xhat, n, sd, sdx);
  } else
#endif
  {
    ordered_sums<F, R>(d, n, sd);
    // The products d * xhat, each rounded, summed in order.
    for (std::size_t k = 0; k < R * n; ++k) r.o[k] = d[k] * r.xhat[k];
    ordered_sums<F, R>(r.o, n, sdx);
  }
  for (std::size_t i = 0; i < R; ++i) {
    const F a = sd[i] / r.m, c = sdx[i] / r.m, rs = r.rs[i];
    const F* di = d + i * n;
    const F* xhat = r.xhat + i * n;
    F* o = r.o + i * n;
    for (std::size_t j = 0; j < n; ++j) o[j] = ((di[j] - a) - xhat[j] * c) * rs;
  }
}

// Rows are taken kRowBlock at a time, so that their sums' chains overlap.
constexpr std::size_t kRowBlock = 8;

template <class F>
void norm_block_any(const NormRows<F>& r) { norm_rows_body<F, kRowBlock>(r); }
template <class F>
void norm_row_any(const NormRows<F>& r) { norm_rows_body<F, 1>(r); }
template <class F>
void affine_sums_any(const F* g, const F* x, F mu, F rs, F* gw, F* gb, std::size_t n) {
  affine_sums_of_input_body(g, x, mu, rs, gw, gb, n);
}
#if ONDREL_WIDE_X86
ONDREL_WIDE_TARGET void norm_block_wide(const NormRows<float>& r) {
  static_assert(kRowBlock == 8);
  norm_rows_body<float, kRowBlock, true>(r);
}
ONDREL_WIDE_TARGET void norm_row_wide(const NormRows<float>& r) { norm_rows_body<float, 1>(r); }
ONDREL_WIDE_TARGET void affine_sums_wide(const float* g, const float* x, float mu, float rs, float* gw, float* gb,
                                         std::size_t n) {
  affine_sums_of_input_body(g, x, mu, rs, gw, gb, n);
}
#endif

// `rows` rows from r's first: whole blocks, then one row at a time, in
// order (so the terms reach r.gw and r.gb in the rows' order).
template <class F>
void norm_rows(NormRows<F> r, std::size_t rows) {
  [[maybe_unused]] bool wide = false;
#if ONDREL_WIDE_X86
  if constexpr (std::is_same_v<F, float>) wide = ondrel::cpu_backend::wide_vectors();
#endif
  const std::size_t n = r.n;
  for (std::size_t done = 0; done < rows;) {
    const bool block = rows - done >= kRowBlock;
#if ONDREL_WIDE_X86
    if constexpr (std::is_same_v<F, float>) {
      if (wide) block ? norm_block_wide(r) : norm_row_wide(r);
      else block ? norm_block_any(r) : norm_row_any(r);
    } else {
      block ? norm_block_any(r) : norm_row_any(r);
    }
#else
    block ? norm_block_any(r) : norm_row_any(r);
#endif
    const std::size_t step = block ? kRowBlock : 1;
    done += step;
    r.x += step * n;
    r.g += step * n;
    r.mu += step;
    r.rs += step;
    r.o += step * n;
  }
}

template <class F>
void affine_sums(const F* g, const F* x, F mu, F rs, F* gw, F* gb, std::size_t n) {
#if ONDREL_WIDE_X86
  if constexpr (std::is_same_v<F, float>)
    if (ondrel::cpu_backend::wide_vectors()) return affine_sums_wide(g, x, mu, rs, gw, gb, n);
#endif
  affine_sums_any(g, x, mu, rs, gw, gb, n);
}

// The elements of t in row-major order; t must be of the engine type of F.
template <class F>
Result<std::vector<F>> elements(const Tensor& t) {
  constexpr DType want = std::is_same_v<F, double> ? DType::F64 : DType::F32;
  if (t.dtype() != want) return ondrel::Error::msg("layer_norm gradient: an operand is not of the expected type");
  Tensor flat = ONDREL_TRY(t.flatten_all());
  return flat.to_vec1<F>();
}

}  // namespace

template <class F>
Result<std::array<std::optional<Tensor>, 3>> layer_norm_grads(const Tensor& input, const Tensor& mean,
                                                              const Tensor& rstd, const std::optional<Tensor>& weight,
                                                              const Tensor& g, std::size_t inner, bool sums) {
  constexpr DType kType = std::is_same_v<F, double> ? DType::F64 : DType::F32;
  const std::size_t count = input.elem_count();
  const std::size_t rows = inner == 0 ? 0 : count / inner;
  if (inner == 0 || g.dims() != input.dims() || mean.elem_count() != rows || rstd.elem_count() != rows ||
      (weight && weight->elem_count() != inner))
    return ondrel::Error::msg("layer_norm gradient: the operands' shapes do not fit together");
  // The statistics and the weight are copied out first, each under its own
  // lock alone: a copy taken while the input's lock is held would nest the
  // two storages' locks in an order other callers do not keep.
  const std::vector<F> mu = ONDREL_TRY(elements<F>(mean));
  const std::vector<F> rs = ONDREL_TRY(elements<F>(rstd));
  std::vector<F> w;
  if (weight) w = ONDREL_TRY(elements<F>(*weight));
  const auto operands = ONDREL_TRY(HostRows<F>::of_all({&input, &g}, kType));
  const HostRows<F>& x = operands[0];
  const HostRows<F>& gv = operands[1];
  const F m = static_cast<F>(static_cast<double>(inner));
  ondrel::HostVec<F> gi = ondrel::host_vec_uninit<F>(count);
  ondrel::HostVec<F> gw = ondrel::host_vec_uninit<F>(sums ? inner : 0), gb = ondrel::host_vec_uninit<F>(sums ? inner : 0);
  std::fill(gw.begin(), gw.end(), F(0));
  std::fill(gb.begin(), gb.end(), F(0));
  // Each column of the weight's and bias's gradients sums over the rows in
  // their order. Where one task walks all the rows, it adds each block's
  // terms as it goes, while the block is in cache; otherwise the columns are
  // summed after the rows, in blocks of a fixed width on the pool, so the
  // bits do not depend on the split.
  bool summed = !sums;
  parallel_rows(rows, inner, [&](std::size_t first, std::size_t end) {
    const bool all = first == 0 && end == rows && sums;
    std::vector<F> scratch(2 * kRowBlock * inner);
    norm_rows(NormRows<F>{x.data() + first * inner, gv.data() + first * inner, weight ? w.data() : nullptr,
                          mu.data() + first, rs.data() + first, m, gi.data() + first * inner,
                          scratch.data() + kRowBlock * inner, scratch.data(), inner, all ? gw.data() : nullptr,
                          all ? gb.data() : nullptr},
              end - first);
    if (all) summed = true;
  });
  std::array<std::optional<Tensor>, 3> out;
  out[0] = ONDREL_TRY(Tensor::from_vec_impl<F>(std::move(gi), ondrel::Shape(input.dims()), input.device(), false));
  if (sums) {
    if (!summed) {
      constexpr std::size_t kColumns = 64;
      parallel_indices((inner + kColumns - 1) / kColumns, [&](std::size_t b) {
        const std::size_t c = b * kColumns, n = std::min(kColumns, inner - c);
        for (std::size_t r = 0; r < rows; ++r)
          affine_sums(gv.data() + r * inner + c, x.data() + r * inner + c, mu[r], rs[r], gw.data() + c,
                      gb.data() + c, n);
      });
    }
    out[1] = ONDREL_TRY(Tensor::from_vec_impl<F>(std::move(gw), ondrel::Shape({inner}), input.device(), false));
    out[2] = ONDREL_TRY(Tensor::from_vec_impl<F>(std::move(gb), ondrel::Shape({inner}), input.device(), false));
  }
  return out;
}

template Result<std::array<std::optional<Tensor>, 3>> layer_norm_grads<float>(const Tensor&, const Tensor&,
                                                                             const Tensor&,
                                                                             const std::optional<Tensor>&,
                                                                             const Tensor&, std::size_t, bool);
template Result<std::array<std::optional<Tensor>, 3>> layer_norm_grads<double>(const Tensor&, const Tensor&,
                                                                              const Tensor&,
                                                                              const std::optional<Tensor>&,
                                                                              const Tensor&, std::size_t, bool);

}  // namespace ondrel::cpu
