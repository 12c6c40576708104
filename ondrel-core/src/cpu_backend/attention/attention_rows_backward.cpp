#include "cpu_backend/vectorize.hpp"
#include "ondrel/cpu_backend/attention/attention.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "attention_blas.hpp"
#include "ondrel/cpu_backend/memory/cpu_storage.hpp"
#include "ondrel/cpu_backend/memory/host_vec.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"

namespace ondrel::attention {

// Outside the anonymous namespace: attend_rows_backward's pool task holds
// references to these.
namespace rows_backward {

// A rank-4 operand as the kernel reads it: element (b, h, i, e) at
// data[b * stride[0] + h * stride[1] + i * stride[2] + e], in the tensor's
// own storage, or in a row-major copy where the BLAS cannot take its rows.
template <class F>
struct HeadRows {
  const F* data = nullptr;
  std::array<std::size_t, 4> dims{}, stride{};
  std::vector<F> copy;

  const F* head(std::size_t b, std::size_t h) const { return data + b * stride[0] + h * stride[1]; }
  // The distance between rows as the BLAS reads it: a single row reads as packed.
  int ld() const { return static_cast<int>(dims[2] > 1 ? stride[2] : std::max<std::size_t>(dims[3], 1)); }
};

}  // namespace rows_backward

namespace {

using rows_backward::HeadRows;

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
  const F* gh;   // dO and O of the block's batch and head, rows g_ld and o_ld apart
  const F* oh;
  std::size_t g_ld, o_ld;
};

template <class F>
ONDREL_LOOP_INLINE void backward_rows_body(const BackwardRows<F>& job) {
  auto [p, dp, rows, cols, i0, Ev, is_causal, unscaled, scale, lse, gh, oh, g_ld, o_ld] = job;
  const auto seen_of = [&](std::size_t r) { return is_causal ? std::min(cols, i0 + r + 1) : cols; };
  for (std::size_t r = 0; r < rows; ++r) {
    F* row = p + r * cols;
    const F m = lse[i0 + r];
    const std::size_t seen = seen_of(r);
    for (std::size_t j = 0; j < seen; ++j) row[j] = (unscaled ? F(0) : row[j] * scale) - m;
  }
  // The exponentials of the whole block in one call; the keys past a row's
  // causal cut, taken along, are set below.
  ondrel::cpu::vec_exp(p, p, (rows - 1) * cols + seen_of(rows - 1));
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t i = i0 + r;
    F* row = p + r * cols;
    const F m = lse[i];
    const std::size_t seen = seen_of(r);
    // A key past the causal cut scores -inf: its probability exp(-inf - m)
    // is 0, or NaN where the row's log-sum-exp is.
    const F past = m == m ? F(0) : m;
    for (std::size_t j = seen; j < cols; ++j) row[j] = past;
    // The row's share of the output's gradient: sum_e dO * O.
    const F* gi = gh + i * g_ld;
    const F* oi = oh + i * o_ld;
    F d = 0;
    for (std::size_t e = 0; e < Ev; ++e) d += gi[e] * oi[e];
    F* drow = dp + r * cols;
    for (std::size_t j = 0; j < cols; ++j) drow[j] = row[j] * (drow[j] - d);
  }
}

// x[k] = x[k] * scale (0 for a zero scale) over `rows` rows of n, ld apart.
template <class F>
ONDREL_LOOP_INLINE void scaled_body(F* x, std::size_t rows, std::size_t n, std::size_t ld, bool unscaled, F scale) {
  for (std::size_t r = 0; r < rows; ++r, x += ld)
    for (std::size_t k = 0; k < n; ++k) x[k] = unscaled ? F(0) : x[k] * scale;
}

template <class F>
bool all_finite_any(const F* v, std::size_t n) { return all_finite_body(v, n); }
template <class F>
void backward_rows_any(const BackwardRows<F>& job) { backward_rows_body(job); }
template <class F>
void scaled_any(F* x, std::size_t rows, std::size_t n, std::size_t ld, bool unscaled, F scale) {
  scaled_body(x, rows, n, ld, unscaled, scale);
}
#if ONDREL_WIDE_X86
// The same operations lane by lane at the full vector width.
ONDREL_WIDE_TARGET bool all_finite_wide(const float* v, std::size_t n) { return all_finite_body(v, n); }
ONDREL_WIDE_TARGET void backward_rows_wide(const BackwardRows<float>& job) { backward_rows_body(job); }
ONDREL_WIDE_TARGET void scaled_wide(float* x, std::size_t rows, std::size_t n, std::size_t ld, bool unscaled,
                                    float scale) {
  scaled_body(x, rows, n, ld, unscaled, scale);
}
#endif

template <class F>
bool all_finite_run(const F* v, std::size_t n) {
#if ONDREL_WIDE_X86
  if constexpr (std::is_same_v<F, float>)
    if (ondrel::cpu_backend::wide_vectors()) return all_finite_wide(v, n);
#endif
  return all_finite_any(v, n);
}

// Whether every element of the operand is finite, read in runs: the rows,
// joined with every outer axis that continues them in memory.
template <class F>
bool all_finite(const HeadRows<F>& t) {
  std::size_t run = t.dims[3];
  std::array<std::size_t, 3> n{}, step{};
  std::size_t outer = 0;
  std::array<bool, 3> joined{};
  for (bool more = true; more;) {
    more = false;
    for (std::size_t d = 0; d < 3; ++d)
      if (!joined[d] && (t.dims[d] == 1 || t.stride[d] == run)) {
        run *= t.dims[d];
        joined[d] = more = true;
      }
  }
  for (std::size_t d = 0; d < 3; ++d)
    if (!joined[d]) n[outer] = t.dims[d], step[outer++] = t.stride[d];
  for (std::size_t d = outer; d < 3; ++d) n[d] = 1;
  for (std::size_t a = 0; a < n[0]; ++a)
    for (std::size_t b = 0; b < n[1]; ++b)
      for (std::size_t c = 0; c < n[2]; ++c)
        if (!all_finite_run(t.data + a * step[0] + b * step[1] + c * step[2], run)) return false;
  return true;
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
void scaled(F* x, std::size_t rows, std::size_t n, std::size_t ld, bool unscaled, F scale) {
#if ONDREL_WIDE_X86
  if constexpr (std::is_same_v<F, float>)
    if (ondrel::cpu_backend::wide_vectors()) return scaled_wide(x, rows, n, ld, unscaled, scale);
#endif
  scaled_any(x, rows, n, ld, unscaled, scale);
}

// Query rows per block: the block's scores stay near 64K elements. With the
// causal cut, blocks of at most 32 rows (64 from 256 keys on), as in the
// forward, so that a block's products skip most keys past the diagonal.
std::size_t backward_block_rows(std::size_t S, bool causal) {
  const std::size_t rows = std::clamp<std::size_t>((std::size_t{1} << 16) / S, 8, 256);
  return causal ? std::min<std::size_t>(rows, S >= 256 ? 64 : 32) : rows;
}

// The operands query, key, value, out and grad_out: each read in place when
// the BLAS can take its rows and its storage is among the first
// StorageLocks::kMax ones, from a row-major copy otherwise. The copies are
// taken first, each under its own lock alone; the storages read in place are
// then locked together and stay locked while `locks` lives.
template <class F>
struct BackwardOperands {
  std::array<HeadRows<F>, 5> t;
  std::unique_ptr<const ondrel::StorageLocks> locks;
};

template <class F>
Result<BackwardOperands<F>> read_operands(const std::array<const Tensor*, 5>& ts) {
  constexpr DType want = std::is_same_v<F, double> ? DType::F64 : DType::F32;
  std::array<ondrel::StorageLocks::Entry, ondrel::StorageLocks::kMax> entries{};
  std::array<std::size_t, 5> entry_of{};
  std::array<bool, 5> in_place{};
  std::size_t n_entries = 0;
  for (std::size_t i = 0; i < ts.size(); ++i) {
    const Tensor& t = *ts[i];
    if (t.dtype() != want) return ondrel::Error::msg("attention backward: an operand is not of the compute type");
    if (!accepts_rows(t)) continue;
    for (std::size_t j = 0; j < i && !in_place[i]; ++j)
      if (in_place[j] && ts[j]->same_storage(t)) in_place[i] = true, entry_of[i] = entry_of[j];
    if (!in_place[i] && n_entries < entries.size()) {
      entries[n_entries] = ondrel::StorageLocks::Entry{&t};
      in_place[i] = true, entry_of[i] = n_entries++;
    }
  }
  BackwardOperands<F> r;
  for (std::size_t i = 0; i < ts.size(); ++i) {
    const auto& d = ts[i]->dims();
    HeadRows<F>& h = r.t[i];
    h.dims = {d[0], d[1], d[2], d[3]};
    if (in_place[i]) continue;
    h.copy = ONDREL_TRY(host_rows<F>(*ts[i]));
    h.data = h.copy.data();
    h.stride = {d[1] * d[2] * d[3], d[2] * d[3], d[3], 1};
  }
  if (n_entries == 0) return r;
  r.locks = std::make_unique<const ondrel::StorageLocks>(
      std::span<const ondrel::StorageLocks::Entry>(entries.data(), n_entries));
  for (std::size_t i = 0; i < ts.size(); ++i) {
    if (!in_place[i]) continue;
    const ondrel::CpuStorage* cpu = r.locks->read(entry_of[i]).as_cpu();
    if (!cpu) return ondrel::Error::msg("attention backward: an operand is not in host memory");
    r.t[i].data = ONDREL_TRY(cpu->as_slice<F>()).data() + ts[i]->layout().start_offset();
    const auto& st = ts[i]->layout().stride();
    r.t[i].stride = {st[0], st[1], st[2], st[3]};
  }
  return r;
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
  // The gradients' rows lie a head's row apart (H * E, H * Ev).
  if (H * std::max(E, Ev) > static_cast<std::size_t>(INT_MAX))
    return ondrel::Error::msg("attention backward: rows too long for the BLAS");
  const std::vector<F> lse = ONDREL_TRY(host_rows<F>(logsumexp));
  const BackwardOperands<F> ops = ONDREL_TRY(read_operands<F>({&query, &key, &value, &out, &grad_out}));
  const HeadRows<F>& Q = ops.t[0];
  const HeadRows<F>& K = ops.t[1];
  const HeadRows<F>& V = ops.t[2];
  const HeadRows<F>& O = ops.t[3];
  const HeadRows<F>& G = ops.t[4];
  const F scale = static_cast<F>(scale_in);
  // The scaled products (the recomputed scores, dQ and dK) are scale * (A B)
  // with the scale applied as a product's factor: a zero scale gives zeros
  // whatever the operands hold, infinities and NaN included.
  const bool unscaled = scale == F(0);
  // The causal cut skips the keys a row does not see: their probabilities
  // are 0, and so are their shares of the gradients while every operand is
  // finite. A NaN or infinity reaches those shares through 0 * NaN, as in the
  // full product: then every block takes all keys.
  const bool cut = is_causal && all_finite(Q) && all_finite(K) && all_finite(V) && all_finite(O) && all_finite(G) &&
                   all_finite_run(lse.data(), lse.size());

  // The gradients lie in memory as (B, L, H, E) and (B, S, H, E), the layout
  // of upstream's kernel: each head writes its own columns of every row.
  ondrel::HostVec<F> dq = ondrel::host_vec_uninit<F>(B * H * L * E);
  ondrel::HostVec<F> dk = ondrel::host_vec_uninit<F>(B * H * S * E);
  ondrel::HostVec<F> dv = ondrel::host_vec_uninit<F>(B * H * S * Ev);
  std::fill(dk.begin(), dk.end(), F(0));
  std::fill(dv.begin(), dv.end(), F(0));
  if (S == 0) std::fill(dq.begin(), dq.end(), F(0));
  const int dqk_ld = static_cast<int>(H * E), dv_ld = static_cast<int>(std::max<std::size_t>(H * Ev, 1));
  const int q_ld = Q.ld(), k_ld = K.ld(), v_ld = V.ld(), g_ld = G.ld();
  const std::size_t bq = std::min(backward_block_rows(std::max<std::size_t>(S, 1), cut), std::max<std::size_t>(L, 1));
  ondrel::cpu::blas_on_calling_thread();
  ondrel::cpu::parallel_indices(B * H, [&](std::size_t bh) {
    ondrel::cpu::blas_on_calling_thread();
    const std::size_t b = bh / H, h = bh % H;
    const F* qh = Q.head(b, h);
    const F* kh = K.head(b, h);
    const F* vh = V.head(b, h);
    const F* oh = O.head(b, h);
    const F* gh = G.head(b, h);
    F* dqh = dq.data() + b * L * H * E + h * E;
    F* dkh = dk.data() + b * S * H * E + h * E;
    F* dvh = dv.data() + b * S * H * Ev + h * Ev;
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
      gemm('T', 'N', n_cols, n_rows, static_cast<int>(E), kh, k_ld, qh + i0 * Q.stride[2], q_ld, F(0), p, n_cols);
      if (Ev != 0)
        gemm('T', 'N', n_cols, n_rows, static_cast<int>(Ev), vh, v_ld, gh + i0 * G.stride[2], g_ld, F(0), dp,
             n_cols);
      else
        std::fill(dp, dp + rows * cols, F(0));
      backward_rows(BackwardRows<F>{p, dp, rows, cols, i0, Ev, is_causal, unscaled, scale, lse.data() + bh * L, gh,
                                    oh, G.stride[2], O.stride[2]});
      // dV[0:cols] += P^T dO_rows; dK[0:cols] += dS^T Q_rows; dQ_rows = dS K.
      if (Ev != 0)
        gemm('N', 'T', static_cast<int>(Ev), n_cols, n_rows, gh + i0 * G.stride[2], g_ld, p, n_cols, F(1), dvh,
             dv_ld);
      gemm('N', 'T', static_cast<int>(E), n_cols, n_rows, qh + i0 * Q.stride[2], q_ld, dp, n_cols, F(1), dkh,
           dqk_ld);
      gemm('N', 'N', static_cast<int>(E), n_rows, n_cols, kh, k_ld, dp, n_cols, F(0), dqh + i0 * H * E, dqk_ld);
    }
    scaled(dqh, L, E, H * E, unscaled, scale);
    scaled(dkh, S, E, H * E, unscaled, scale);
  });
  const ondrel::Device& dev = query.device();
  auto heads_inner = [&](ondrel::HostVec<F> g, std::size_t rows, std::size_t width) -> Result<Tensor> {
    Tensor t = ONDREL_TRY(Tensor::from_vec_impl<F>(std::move(g), Shape({B, rows, H, width}), dev, false));
    return t.transpose(1, 2);
  };
  Tensor gq = ONDREL_TRY(heads_inner(std::move(dq), L, E));
  Tensor gk = ONDREL_TRY(heads_inner(std::move(dk), S, E));
  Tensor gv = ONDREL_TRY(heads_inner(std::move(dv), S, Ev));
  return std::array<Tensor, 3>{std::move(gq), std::move(gk), std::move(gv)};
}

template Result<std::array<Tensor, 3>> attend_rows_backward<float>(const Tensor&, const Tensor&, const Tensor&,
                                                                   const Tensor&, const Tensor&, const Tensor&, bool,
                                                                   double);
template Result<std::array<Tensor, 3>> attend_rows_backward<double>(const Tensor&, const Tensor&, const Tensor&,
                                                                    const Tensor&, const Tensor&, const Tensor&, bool,
                                                                    double);

}  // namespace ondrel::attention
