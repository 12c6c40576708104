// The gradients of layer normalisation, row by row. Each row's two sums run
// in element order; the element steps around them are vector loops (float32
// rows also as a copy for the machine's full vector width), which make the
// same IEEE operations per element as a scalar loop.
#include "cpu_backend/vectorize.hpp"
#include "ondrel/cpu_backend/gradients/direct_grads.hpp"

#include <algorithm>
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

// One row: x and g the input's and the output gradient's elements, w the
// weight (none: 1), mu and rs the row's statistics, m the row's length as
// F. Writes the input's gradient to o and the normalised input to xhat;
// d is scratch of n elements.
template <class F>
struct NormRow {
  const F* x;
  const F* g;
  const F* w;
  F mu, rs, m;
  F* o;
  F* xhat;
  F* d;
  std::size_t n;
};

// The sum of v[0..n) in element order.
template <class F>
ONDREL_LOOP_INLINE F ordered_sum(const F* v, std::size_t n) {
  F s = 0;
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    s += v[j];
    s += v[j + 1];
    s += v[j + 2];
    s += v[j + 3];
  }
  for (; j < n; ++j) s += v[j];
  return s;
}

template <class F>
ONDREL_LOOP_INLINE void norm_row_body(const NormRow<F>& r) {
  const std::size_t n = r.n;
  const F mu = r.mu, rs = r.rs;
  for (std::size_t j = 0; j < n; ++j) r.xhat[j] = (r.x[j] - mu) * rs;
  const F* d = r.g;
  if (r.w) {
    for (std::size_t j = 0; j < n; ++j) r.d[j] = r.g[j] * r.w[j];
    d = r.d;
  }
  const F sd = ordered_sum(d, n);
  // The products d * xhat, each rounded, summed in order.
  for (std::size_t j = 0; j < n; ++j) r.o[j] = d[j] * r.xhat[j];
  const F sdx = ordered_sum(r.o, n);
  const F a = sd / r.m, c = sdx / r.m;
  for (std::size_t j = 0; j < n; ++j) r.o[j] = ((d[j] - a) - r.xhat[j] * c) * rs;
}

// gw += g * xhat and gb += g over one row of n.
template <class F>
ONDREL_LOOP_INLINE void affine_sums_body(const F* g, const F* xhat, F* gw, F* gb, std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) {
    gw[j] = gw[j] + g[j] * xhat[j];
    gb[j] = gb[j] + g[j];
  }
}

template <class F>
void norm_row_any(const NormRow<F>& r) { norm_row_body(r); }
template <class F>
void affine_sums_any(const F* g, const F* xhat, F* gw, F* gb, std::size_t n) { affine_sums_body(g, xhat, gw, gb, n); }
#if ONDREL_WIDE_X86
ONDREL_WIDE_TARGET void norm_row_wide(const NormRow<float>& r) { norm_row_body(r); }
ONDREL_WIDE_TARGET void affine_sums_wide(const float* g, const float* xhat, float* gw, float* gb, std::size_t n) {
  affine_sums_body(g, xhat, gw, gb, n);
}
#endif

template <class F>
void norm_row(const NormRow<F>& r) {
#if ONDREL_WIDE_X86
  if constexpr (std::is_same_v<F, float>)
    if (ondrel::cpu_backend::wide_vectors()) return norm_row_wide(r);
#endif
  norm_row_any(r);
}

template <class F>
void affine_sums(const F* g, const F* xhat, F* gw, F* gb, std::size_t n) {
#if ONDREL_WIDE_X86
  if constexpr (std::is_same_v<F, float>)
    if (ondrel::cpu_backend::wide_vectors()) return affine_sums_wide(g, xhat, gw, gb, n);
#endif
  affine_sums_any(g, xhat, gw, gb, n);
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
  // With the affine sums the normalised rows are kept for them.
  ondrel::HostVec<F> kept = ondrel::host_vec_uninit<F>(sums ? count : 0);
  parallel_rows(rows, inner, [&](std::size_t first, std::size_t end) {
    std::vector<F> scratch((sums ? 1 : 2) * inner);
    for (std::size_t r = first; r < end; ++r) {
      F* xhat = sums ? kept.data() + r * inner : scratch.data() + inner;
      norm_row(NormRow<F>{x.data() + r * inner, gv.data() + r * inner, weight ? w.data() : nullptr, mu[r], rs[r], m,
                          gi.data() + r * inner, xhat, scratch.data(), inner});
    }
  });
  std::array<std::optional<Tensor>, 3> out;
  out[0] = ONDREL_TRY(Tensor::from_vec_impl<F>(std::move(gi), ondrel::Shape(input.dims()), input.device(), false));
  if (sums) {
    ondrel::HostVec<F> gw = ondrel::host_vec_uninit<F>(inner), gb = ondrel::host_vec_uninit<F>(inner);
    std::fill(gw.begin(), gw.end(), F(0));
    std::fill(gb.begin(), gb.end(), F(0));
    for (std::size_t r = 0; r < rows; ++r)
      affine_sums(gv.data() + r * inner, kept.data() + r * inner, gw.data(), gb.data(), inner);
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
