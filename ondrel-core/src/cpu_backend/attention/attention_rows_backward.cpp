#include "cpu_backend/vectorize.hpp"
#include "ondrel/cpu_backend/attention/attention.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "attention_blas.hpp"
#include "ondrel/cpu_backend/memory/host_vec.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"

namespace ondrel::attention {
namespace {

using ondrel::DType;
using ondrel::Result;
using ondrel::Shape;
using ondrel::Tensor;


// The elements of t in row-major order, as F.
template <class F>
Result<std::vector<F>> host_rows(const Tensor& t) {
  constexpr DType want = std::is_same_v<F, double> ? DType::F64 : DType::F32;
  if (t.dtype() != want) return ondrel::Error::msg("attention backward: an operand is not of the compute type");
  Tensor flat = ONDREL_TRY(t.flatten_all());
  return flat.to_vec1<F>();
}

// Whether every element is finite (NaN and infinities fail): x - x is 0
// for a finite x and NaN otherwise, and a NaN stays in its lane's sum.
template <class F>
ONDREL_LOOP_INLINE bool all_finite_body(const F* v, std::size_t n) {
  constexpr std::size_t kLanes = 8;
  F probe[kLanes] = {};
  std::size_t j = 0;
  for (; j + kLanes <= n; j += kLanes)
    for (std::size_t l = 0; l < kLanes; ++l) probe[l] += v[j + l] - v[j + l];
  for (std::size_t l = 0; j + l < n; ++l) probe[l] += v[j + l] - v[j + l];
  F all = 0;
  for (std::size_t l = 0; l < kLanes; ++l) all += probe[l];
  return all == all;
}

// The per-row terms of one block of query rows: p (rows x cols) holds the
// recomputed scores and becomes the probabilities, dp holds dO V^T and
// becomes the scores' gradient.
template <class F>
struct BackwardRows {
  F* p;
  F* dp;
  std::size_t rows, cols, i0, Ev;
  bool is_causal, unscaled;
  F scale;
  const F* lse;  // of the block's batch and head, by query row
  const F* gh;
  const F* oh;
};

template <class F>
ONDREL_LOOP_INLINE void backward_rows_body(const BackwardRows<F>& job) {
  auto [p, dp, rows, cols, i0, Ev, is_causal, unscaled, scale, lse, gh, oh] = job;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t i = i0 + r;
    F* row = p + r * cols;
    const F m = lse[i];
    const std::size_t seen = is_causal ? std::min(cols, i + 1) : cols;
    for (std::size_t j = 0; j < seen; ++j) row[j] = (unscaled ? F(0) : row[j] * scale) - m;
    vec_exp(row, static_cast<int>(seen));
    // A key past the causal cut scores -inf: its probability exp(-inf - m)
    // is 0, or NaN where the row's log-sum-exp is.
    const F past = m == m ? F(0) : m;
    for (std::size_t j = seen; j < cols; ++j) row[j] = past;
    // The row's share of the output's gradient: sum_e dO * O.
    F d = 0;
    for (std::size_t e = 0; e < Ev; ++e) d += gh[i * Ev + e] * oh[i * Ev + e];
    F* drow = dp + r * cols;
    for (std::size_t j = 0; j < cols; ++j) drow[j] = row[j] * (drow[j] - d);
  }
}

// x[k] = x[k] * scale (0 for a zero scale).
template <class F>
ONDREL_LOOP_INLINE void scaled_body(F* x, std::size_t n, bool unscaled, F scale) {
  for (std::size_t k = 0; k < n; ++k) x[k] = unscaled ? F(0) : x[k] * scale;
}

template <class F>
bool all_finite_any(const F* v, std::size_t n) { return all_finite_body(v, n); }
template <class F>
void backward_rows_any(const BackwardRows<F>& job) { backward_rows_body(job); }
template <class F>
void scaled_any(F* x, std::size_t n, bool unscaled, F scale) { scaled_body(x, n, unscaled, scale); }
#if ONDREL_WIDE_X86
// The same operations lane by lane at the full vector width.
ONDREL_WIDE_TARGET bool all_finite_wide(const float* v, std::size_t n) { return all_finite_body(v, n); }
ONDREL_WIDE_TARGET void backward_rows_wide(const BackwardRows<float>& job) { backward_rows_body(job); }
ONDREL_WIDE_TARGET void scaled_wide(float* x, std::size_t n, bool unscaled, float scale) {
  scaled_body(x, n, unscaled, scale);
}
#endif

template <class F>
bool all_finite(const std::vector<F>& v) {
#if ONDREL_WIDE_X86
  if constexpr (std::is_same_v<F, float>)
    if (ondrel::cpu_backend::wide_vectors()) return all_finite_wide(v.data(), v.size());
#endif
  return all_finite_any(v.data(), v.size());
}

template <class F>
void backward_rows(const BackwardRows<F>& job) {
#if ONDREL_WIDE_X86
  if constexpr (std::is_same_v<F, float>)
    if (ondrel::cpu_backend::wide_vectors()) return backward_rows_wide(job);
#endif
  backward_rows_any(job);
}

template <class F>
void scaled(F* x, std::size_t n, bool unscaled, F scale) {
#if ONDREL_WIDE_X86
  if constexpr (std::is_same_v<F, float>)
    if (ondrel::cpu_backend::wide_vectors()) return scaled_wide(x, n, unscaled, scale);
#endif
  scaled_any(x, n, unscaled, scale);
}

// Query rows per block: the block's scores stay near 64K elements. With the
// causal cut, blocks of at most 32 rows (64 from 256 keys on), as in the
// forward, so that a block's products skip most keys past the diagonal.
std::size_t backward_block_rows(std::size_t S, bool causal) {
  const std::size_t rows = std::clamp<std::size_t>((std::size_t{1} << 16) / S, 8, 256);
  return causal ? std::min<std::size_t>(rows, S >= 256 ? 64 : 32) : rows;
}

}  // namespace

template <class F>
Result<std::array<Tensor, 3>> attend_rows_backward(const Tensor& query, const Tensor& key, const Tensor& value,
                                                   const Tensor& out, const Tensor& grad_out, const Tensor& logsumexp,
                                                   bool is_causal, double scale_in) {
  const auto [B, H, L, E] = ONDREL_TRY(query.dims4());
  const auto kd = ONDREL_TRY(key.dims4());
  const auto vd = ONDREL_TRY(value.dims4());
  const std::size_t S = kd[2], Ev = vd[3];
  if (kd[0] != B || kd[1] != H || kd[3] != E || vd[0] != B || vd[1] != H || vd[2] != S ||
      out.dims() != std::vector<std::size_t>{B, H, L, Ev} || grad_out.dims() != out.dims() ||
      logsumexp.dims() != std::vector<std::size_t>{B, H, L})
    return ondrel::Error::msg("attention backward: the operands' shapes do not fit together");
  const std::vector<F> q = ONDREL_TRY(host_rows<F>(query)), k = ONDREL_TRY(host_rows<F>(key)),
                       v = ONDREL_TRY(host_rows<F>(value)), o = ONDREL_TRY(host_rows<F>(out)),
                       go = ONDREL_TRY(host_rows<F>(grad_out)), lse = ONDREL_TRY(host_rows<F>(logsumexp));
  const F scale = static_cast<F>(scale_in);
  // The scaled products (the recomputed scores, dQ and dK) are scale * (A B)
  // with the scale applied as a product's factor: a zero scale gives zeros
  // whatever the operands hold, infinities and NaN included.
  const bool unscaled = scale == F(0);
  // The causal cut skips the keys a row does not see: their probabilities
  // are 0, and so are their shares of the gradients while every operand is
  // finite. A NaN or infinity reaches those shares through 0 * NaN, as in the
  // full product: then every block takes all keys.
  const bool cut = is_causal && all_finite(q) && all_finite(k) && all_finite(v) && all_finite(o) &&
                   all_finite(go) && all_finite(lse);

  ondrel::HostVec<F> dq = ondrel::host_vec_uninit<F>(B * H * L * E);
  ondrel::HostVec<F> dk = ondrel::host_vec_uninit<F>(B * H * S * E);
  ondrel::HostVec<F> dv = ondrel::host_vec_uninit<F>(B * H * S * Ev);
  std::fill(dk.begin(), dk.end(), F(0));
  std::fill(dv.begin(), dv.end(), F(0));
  std::fill(dq.begin(), dq.end(), F(0));
  const std::size_t bq = std::min(backward_block_rows(std::max<std::size_t>(S, 1), cut), std::max<std::size_t>(L, 1));
  ondrel::cpu::blas_on_calling_thread();
  ondrel::cpu::parallel_indices(B * H, [&](std::size_t bh) {
    ondrel::cpu::blas_on_calling_thread();
    const F* qh = q.data() + bh * L * E;
    const F* kh = k.data() + bh * S * E;
    const F* vh = v.data() + bh * S * Ev;
    const F* oh = o.data() + bh * L * Ev;
    const F* gh = go.data() + bh * L * Ev;
    F* dqh = dq.data() + bh * L * E;
    F* dkh = dk.data() + bh * S * E;
    F* dvh = dv.data() + bh * S * Ev;
    std::vector<F> own;
    const std::size_t need = 2 * bq * S;
    F* const p = need <= kKeptScratch ? scratch<F>(need) : (own.resize(need), own.data());
    F* const dp = p + bq * S;
    for (std::size_t i0 = 0; i0 < L; i0 += bq) {
      const std::size_t rows = std::min(bq, L - i0);
      // With the causal cut, row i sees keys 0..i.
      const std::size_t cols = cut ? std::min(S, i0 + rows) : S;
      if (cols == 0 || E == 0) continue;
      const int n_rows = static_cast<int>(rows), n_cols = static_cast<int>(cols);
      // p (rows x cols, row-major) = Q_rows K^T; dp = dO_rows V^T.
      gemm('T', 'N', n_cols, n_rows, static_cast<int>(E), kh, static_cast<int>(E), qh + i0 * E,
           static_cast<int>(E), F(0), p, n_cols);
      if (Ev != 0)
        gemm('T', 'N', n_cols, n_rows, static_cast<int>(Ev), vh, static_cast<int>(Ev), gh + i0 * Ev,
             static_cast<int>(Ev), F(0), dp, n_cols);
      else
        std::fill(dp, dp + rows * cols, F(0));
      backward_rows(
          BackwardRows<F>{p, dp, rows, cols, i0, Ev, is_causal, unscaled, scale, lse.data() + bh * L, gh, oh});
      // dV[0:cols] += P^T dO_rows; dK[0:cols] += dS^T Q_rows; dQ_rows = dS K.
      if (Ev != 0)
        gemm('N', 'T', static_cast<int>(Ev), n_cols, n_rows, gh + i0 * Ev, static_cast<int>(Ev), p, n_cols,
             F(1), dvh, static_cast<int>(Ev));
      gemm('N', 'T', static_cast<int>(E), n_cols, n_rows, qh + i0 * E, static_cast<int>(E), dp, n_cols, F(1),
           dkh, static_cast<int>(E));
      gemm('N', 'N', static_cast<int>(E), n_rows, n_cols, kh, static_cast<int>(E), dp, n_cols, F(0),
           dqh + i0 * E, static_cast<int>(E));
    }
    scaled(dqh, L * E, unscaled, scale);
    scaled(dkh, S * E, unscaled, scale);
  });
  const ondrel::Device& dev = query.device();
  Tensor gq = ONDREL_TRY(Tensor::from_vec_impl<F>(std::move(dq), Shape({B, H, L, E}), dev, false));
  Tensor gk = ONDREL_TRY(Tensor::from_vec_impl<F>(std::move(dk), Shape({B, H, S, E}), dev, false));
  Tensor gv = ONDREL_TRY(Tensor::from_vec_impl<F>(std::move(dv), Shape({B, H, S, Ev}), dev, false));
  return std::array<Tensor, 3>{std::move(gq), std::move(gk), std::move(gv)};
}

template Result<std::array<Tensor, 3>> attend_rows_backward<float>(const Tensor&, const Tensor&, const Tensor&,
                                                                   const Tensor&, const Tensor&, const Tensor&, bool,
                                                                   double);
template Result<std::array<Tensor, 3>> attend_rows_backward<double>(const Tensor&, const Tensor&, const Tensor&,
                                                                    const Tensor&, const Tensor&, const Tensor&, bool,
                                                                    double);

}  // namespace ondrel::attention
