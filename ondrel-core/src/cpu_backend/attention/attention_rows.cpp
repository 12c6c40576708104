#include "cpu_backend/vectorize.hpp"
#include "ondrel/cpu_backend/attention/attention.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "attention_blas.hpp"
#include "reference_blocks.hpp"
#include "ondrel/cpu_backend/memory/host_vec.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "ondrel/cpu_backend/memory/cpu_storage.hpp"

// The row loops have any length: vectorize.hpp asks GCC for its full
// vectoriser, and the float32 rows of a block also run as a copy compiled
// for the machine's full vector width.

namespace ondrel::attention {
namespace {

using ondrel::Result;
using ondrel::Shape;
using ondrel::Tensor;

constexpr std::size_t kMaxBlockRows = 256;

// Scores per block of rows: about 128K elements (half a megabyte of float32,
// in the core's cache), 8 to 256 rows. With the causal cut a block of rows
// starting at i0 needs i0 + rows keys, so causal blocks hold at most 32 rows
// (64 from 256 keys on, where products of 32 rows would be short): the
// scores above the diagonal that a block computes and throws away stay a
// small part of the whole, and short sequences still give tasks to share.
std::size_t block_rows(std::size_t S, bool causal) {
  const std::size_t rows = std::clamp<std::size_t>((std::size_t{1} << 17) / S, 8, kMaxBlockRows);
  return causal ? std::min<std::size_t>(rows, S >= 256 ? 64 : 32) : rows;
}

// Attention of fewer multiply-adds than this (scores and weighted values of
// every batch and head, every query row against every key) stays on the
// calling thread. A generated token's attention, one query row per head, is
// far below it: GPT-2 small's 12 heads of 64 over a cache of 40 positions
// make 61K multiply-adds, about 13 us on one thread, while handing a job to
// the pool costs several microseconds on a quiet machine and 70 to 130 on a
// loaded one (bench/parallel_threshold_bench.cpp). Measured with
// bench/gpt2_bench.py's generation at 4 threads: 12 of a token's 61 pool
// jobs were these.
constexpr std::size_t kAttentionSplitMinMacs = std::size_t{1} << 17;

// a * b * c * d, saturated at SIZE_MAX.
std::size_t work_macs(std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
  std::size_t ab = 0, abc = 0, abcd = 0;
  if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc) || __builtin_mul_overflow(abc, d, &abcd))
    return SIZE_MAX;
  return abcd;
}



// The storages of the operands under read locks, taken together (a shared
// storage locked once); data(i) is operand i's element pointer at its start
// offset.
template <class F>
struct HostViews {
  explicit HostViews(std::initializer_list<const Tensor*> ts) {
    std::array<ondrel::StorageLocks::Entry, 4> entries{};
    for (const Tensor* t : ts) entries[n++] = ondrel::StorageLocks::Entry{t};
    locks.emplace(std::span<const ondrel::StorageLocks::Entry>(entries.data(), n));
    std::size_t i = 0;
    for (const Tensor* t : ts) {
      const ondrel::CpuStorage* cpu = locks->read(i).as_cpu();
      if (!cpu) return;
      auto slice = cpu->as_slice<F>();
      if (!slice.ok()) return;
      ptrs[i++] = slice.value().data() + t->layout().start_offset();
    }
    ok = true;
  }
  std::optional<ondrel::StorageLocks> locks;
  std::array<const F*, 4> ptrs{};
  std::size_t n = 0;
  bool ok = false;
};

// Eight running lanes (element j in lane j % 8), combined in a fixed order.
constexpr std::size_t kLanes = 8;

// The largest score; NaN when any score is NaN. The lanes' maxima skip NaN
// and a running sum of x - x (0 for finite scores, NaN for infinite and NaN
// ones) flags the rows that need a second look, so the loop stays free of
// branches and vectorises.
// The maximum of eight lanes' maxima in a fixed order, or NaN when a lane's
// probe is NaN and one of the n scores at x is.
template <class F, class Lanes>
ONDREL_LOOP_INLINE F lanes_max(const Lanes& lane, const Lanes& probe, const F* x, std::size_t n) {
  F m = lane[0];
  bool flagged = probe[0] != probe[0];
  for (std::size_t l = 1; l < kLanes; ++l) {
    m = lane[l] > m ? lane[l] : m;
    flagged = flagged || probe[l] != probe[l];
  }
  if (flagged)
    for (std::size_t i = 0; i < n; ++i)
      if (x[i] != x[i]) return std::numeric_limits<F>::quiet_NaN();
  return m;
}

template <class F>
ONDREL_LOOP_INLINE F row_max(const F* x, std::size_t n) {
  F lane[kLanes], probe[kLanes] = {};
  for (std::size_t l = 0; l < kLanes; ++l) lane[l] = -std::numeric_limits<F>::infinity();
  std::size_t j = 0;
  for (; j + kLanes <= n; j += kLanes)
    for (std::size_t l = 0; l < kLanes; ++l) {
      lane[l] = x[j + l] > lane[l] ? x[j + l] : lane[l];
      probe[l] += x[j + l] - x[j + l];
    }
  for (std::size_t l = 0; j + l < n; ++l) {
    lane[l] = x[j + l] > lane[l] ? x[j + l] : lane[l];
    probe[l] += x[j + l] - x[j + l];
  }
  return lanes_max(lane, probe, x, n);
}

// Whether a row without a mask and with fewer keys than one of upstream's
// vectors of F holds no score a maximum can pick: all NaN or -inf. Upstream's
// CPU kernel takes the maximum of such short rows over the vector's tail,
// which skips NaN, so these rows come out as fully masked ones (output 0,
// log-sum-exp 0); longer rows and rows with a mask carry the NaN.
template <class F>
bool short_row_without_score(const F* x, std::size_t n, std::size_t keys, bool masked) {
  if (!max_skips_nan<F>(keys, masked)) return false;
  for (std::size_t j = 0; j < n; ++j)
    if (x[j] == x[j] && x[j] != -std::numeric_limits<F>::infinity()) return false;
  return true;
}

template <class F>
ONDREL_LOOP_INLINE F row_sum(const F* x, std::size_t n) {
  F lane[kLanes] = {};
  std::size_t j = 0;
  for (; j + kLanes <= n; j += kLanes)
    for (std::size_t l = 0; l < kLanes; ++l) lane[l] += x[j + l];
  for (std::size_t l = 0; j + l < n; ++l) lane[l] += x[j + l];
  return ((lane[0] + lane[4]) + (lane[2] + lane[6])) + ((lane[1] + lane[5]) + (lane[3] + lane[7]));
}

// The scores of one block of query rows (rows x cols, row-major, from
// query row i0 on) and what the rows need besides: the mask's rows of this
// batch and head (or null), the sums of exponentials out and the
// log-sum-exps of the block's batch and head (indexed by query row).
template <class F>
struct BlockRows {
  F* p;
  std::size_t rows, cols, i0, L, S;
  bool is_causal;
  const F* mk;
  std::size_t mask_row, mask_col;  // the mask's strides along query rows and keys
  F scale;
  F* sums;
  F* lse;  // query row i's log-sum-exp at lse[i * lse_step]
  std::size_t lse_step;
  // Room for the rows' seen keys packed end to end (rows * cols + 8
  // values), or null: float32 causal rows without a mask exponentiate only
  // the keys they see.
  F* packed;
};

// Each row of scores scaled, masked and turned into its exponentials less
// the row's maximum; the row's sum and log-sum-exp beside.
template <class F>
ONDREL_LOOP_INLINE void block_rows_body(const BlockRows<F>& job) {
  auto [p, rows, cols, i0, L, S, is_causal, mk, mask_row, mask_col, scale, sums, lse, lse_step, packed] = job;
  (void)packed;
  const F ninf = -std::numeric_limits<F>::infinity();
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t i = i0 + r;
    F* row = p + r * cols;
    // Without a mask, keys past the causal cut get probability 0 and need
    // no exponential; with one, they are -inf plus the mask (a NaN in the
    // mask still reaches the row).
    const std::size_t seen = is_causal && !mk ? std::min(cols, i + 1) : cols;
    if (mk) {
      const F* mrow = mk + i * mask_row;
      for (std::size_t j = 0; j < cols; ++j) row[j] = row[j] * scale;
      if (is_causal)
        for (std::size_t j = i + 1; j < cols; ++j) row[j] = ninf;
      for (std::size_t j = 0; j < cols; ++j) row[j] = row[j] + mrow[j * mask_col];
    } else {
      for (std::size_t j = 0; j < seen; ++j) row[j] = row[j] * scale;
    }
    F m = row_max(row, seen);
    if (m != m && short_row_without_score(row, seen, S, mk != nullptr)) m = ninf;
    if (m == ninf) {  // no score to pick: output 0, log-sum-exp 0
      std::fill(row, row + cols, F(0));
      sums[r] = 1;
      lse[i * lse_step] = 0;
      continue;
    }
    const bool overflows = m == -ninf && infinite_row_sum_overflows(row, seen, i, L, S, is_causal);
    for (std::size_t j = 0; j < seen; ++j) row[j] = row[j] - m;
    vec_exp(row, static_cast<int>(seen));
    std::fill(row + seen, row + cols, F(0));
    F sum = row_sum(row, seen);
    if (sum == 0) sum = 1;
    sums[r] = sum;
    // The output row is NaN either way (an infinite probability over an
    // infinite sum).
    lse[i * lse_step] = overflows ? -ninf : std::log(sum) + m;
  }
}

// Each output row (rows Ev apart at `from`) divided by its sum of
// exponentials into `to` (rows ld apart; `from` itself or apart from it).
template <class F>
ONDREL_LOOP_INLINE void block_rows_divide_body(const F* from, F* to, std::size_t rows, std::size_t Ev, std::size_t ld,
                                               const F* sums) {
  for (std::size_t r = 0; r < rows; ++r) {
    const F* x = from + r * Ev;
    F* o = to + r * ld;
    const F sum = sums[r];
    for (std::size_t e = 0; e < Ev; ++e) o[e] = x[e] / sum;
  }
}

// The same for float32 rows without a mask, eight lanes at a time and in
// three passes over the block: each row scaled, its maximum taken and the
// row shifted by it; the exponentials of the whole block in one call; each
// row's sum and log-sum-exp. Lanes and order of operations are those of
// block_rows_body, so are the bits. A row's last partial vector runs as a
// whole one where the row has room, its lanes past the row's keys left out
// of the maximum; those keys (past the causal cut) are set to 0 once
// exponentiated, and add +0 to the lanes' sums of non-negative terms.
// With `packed`, the shifted rows go there end to end (row r from the sum
// of the earlier rows' seen keys on), so the exponentials skip the keys
// past each row's causal cut, and the last pass moves them back into the
// rows; the values and the lanes they are summed in stay the same.
ONDREL_LOOP_INLINE void block_rows_f32_body(const BlockRows<float>& job) {
  auto [p, rows, cols, i0, L, S, is_causal, mk, mask_row, mask_col, scale, sums, lse, lse_step, packed] = job;
  const float ninf = -std::numeric_limits<float>::infinity();
  const F8 scale8 = splat8(scale), zero8 = {};
  const I8 lane_index = {0, 1, 2, 3, 4, 5, 6, 7};
  float maxima[kMaxBlockRows];
  bool overflows[kMaxBlockRows];
  const auto seen_of = [&](std::size_t r) { return is_causal ? std::min(cols, i0 + r + 1) : cols; };
  std::size_t at[kMaxBlockRows];  // where each row starts in `packed`
  if (packed)
    for (std::size_t r = 0, n = 0; r < rows; n += seen_of(r), ++r) at[r] = n;
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = p + r * cols;
    const std::size_t seen = seen_of(r);
    F8 lane = splat8(ninf), probe = {};
    std::size_t j = 0;
    for (; j + kLanes <= seen; j += kLanes) {
      const F8 v = load8(row + j) * scale8;
      store8(row + j, v);
      lane = larger8(v, lane);
      probe += v - v;
    }
    if (j < seen && j + kLanes <= cols) {
      const I8 in = lane_index < static_cast<std::int32_t>(seen - j);
      const F8 v = load8(row + j) * scale8;
      store8(row + j, v);
      const I8 gt = (v > lane) & in;
      lane = (F8)(((I8)v & gt) | ((I8)lane & ~gt));
      probe += (F8)((I8)(v - v) & in);
      j = seen;
    }
    for (std::size_t l = 0; j + l < seen; ++l) {
      const float v = row[j + l] * scale;
      row[j + l] = v;
      lane[l] = v > lane[l] ? v : lane[l];
      probe[l] += v - v;
    }
    float m = lanes_max(lane, probe, row, seen);
    if (m != m && short_row_without_score(row, seen, S, false)) m = ninf;
    maxima[r] = m;
    if (m == ninf) continue;
    overflows[r] = m == -ninf && infinite_row_sum_overflows(row, seen, i0 + r, L, S, is_causal);
    const F8 m8 = splat8(m);
    float* to = packed ? packed + at[r] : row;
    j = 0;
    for (; j < seen && j + kLanes <= cols; j += kLanes) store8(to + j, load8(row + j) - m8);
    for (; j < seen; ++j) to[j] = row[j] - m;
  }
  if (packed) ondrel::cpu::vec_exp(packed, packed, at[rows - 1] + seen_of(rows - 1));
  else ondrel::cpu::vec_exp(p, p, (rows - 1) * cols + seen_of(rows - 1));
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t i = i0 + r;
    float* row = p + r * cols;
    const std::size_t seen = seen_of(r);
    const float m = maxima[r];
    if (m == ninf) {  // no score to pick: output 0, log-sum-exp 0
      std::fill(row, row + cols, 0.0f);
      sums[r] = 1;
      lse[i * lse_step] = 0;
      continue;
    }
    F8 acc = {};
    std::size_t j = 0;
    // The exponentials, moved back into the row when packed.
    const float* from = packed ? packed + at[r] : row;
    for (; j + kLanes <= seen; j += kLanes) {
      const F8 v = load8(from + j);
      if (packed) store8(row + j, v);
      acc += v;
    }
    if (j < seen && j + kLanes <= cols) {
      const I8 in = lane_index < static_cast<std::int32_t>(seen - j);
      const F8 v = (F8)((I8)load8(from + j) & in);
      store8(row + j, v);
      acc += v;
      j += kLanes;
    }
    for (std::size_t l = 0; j + l < seen; ++l) {
      if (packed) row[j + l] = from[j + l];
      acc[l] += from[j + l];
    }
    for (j = std::max(j, seen); j + kLanes <= cols; j += kLanes) store8(row + j, zero8);
    for (; j < cols; ++j) row[j] = 0.0f;
    float sum = ((acc[0] + acc[4]) + (acc[2] + acc[6])) + ((acc[1] + acc[5]) + (acc[3] + acc[7]));
    if (sum == 0) sum = 1;
    sums[r] = sum;
    lse[i * lse_step] = overflows[r] ? -ninf : std::log(sum) + m;
  }
}

template <class F>
void block_rows_any(const BlockRows<F>& job) {
  if constexpr (std::is_same_v<F, float>)
    if (!job.mk) return block_rows_f32_body(job);
  block_rows_body(job);
}
template <class F>
void block_rows_divide_any(const F* from, F* to, std::size_t rows, std::size_t Ev, std::size_t ld, const F* sums) {
  block_rows_divide_body(from, to, rows, Ev, ld, sums);
}
#if ONDREL_WIDE_X86
// The same operations lane by lane at the full vector width.
ONDREL_WIDE_TARGET void block_rows_wide(const BlockRows<float>& job) {
  if (!job.mk) return block_rows_f32_body(job);
  block_rows_body(job);
}
ONDREL_WIDE_TARGET void block_rows_divide_wide(const float* from, float* to, std::size_t rows, std::size_t Ev,
                                               std::size_t ld, const float* sums) {
  block_rows_divide_body(from, to, rows, Ev, ld, sums);
}
#endif

template <class F>
void block_rows_softmax(const BlockRows<F>& job) {
#if ONDREL_WIDE_X86
  if constexpr (std::is_same_v<F, float>)
    if (ondrel::cpu_backend::wide_vectors()) return block_rows_wide(job);
#endif
  block_rows_any(job);
}

template <class F>
void block_rows_divide(const F* from, F* to, std::size_t rows, std::size_t Ev, std::size_t ld, const F* sums) {
#if ONDREL_WIDE_X86
  if constexpr (std::is_same_v<F, float>)
    if (ondrel::cpu_backend::wide_vectors()) return block_rows_divide_wide(from, to, rows, Ev, ld, sums);
#endif
  block_rows_divide_any(from, to, rows, Ev, ld, sums);
}

}  // namespace

namespace {

// The distance between consecutive rows of a rank-4 operand as the BLAS
// reads it: a single row may carry any stride, and reads as packed.
std::size_t row_step(const Tensor& t) {
  const auto& d = t.dims();
  return d[2] > 1 ? t.layout().stride()[2] : std::max<std::size_t>(d[3], 1);
}

}  // namespace

bool accepts_rows(const Tensor& t) {
  if (t.rank() != 4) return false;
  const std::size_t e = t.dims()[3], step = row_step(t);
  return (t.layout().stride()[3] == 1 || e <= 1) && step >= std::max<std::size_t>(e, 1) &&
         step <= static_cast<std::size_t>(INT_MAX);
}

template <class F>
Result<std::pair<Tensor, Tensor>> attend_rows(const Tensor& query, const Tensor& key, const Tensor& value,
                                              const std::optional<Tensor>& mask, bool is_causal, double scale_in,
                                              bool positions_outer) {
  const auto [B, H, L, E] = ONDREL_TRY(query.dims4());
  const std::size_t S = ONDREL_TRY(key.dims4())[2], Ev = ONDREL_TRY(value.dims4())[3];
  std::optional<Tensor> full;
  std::array<std::size_t, 4> ms{};  // the mask's strides
  if (mask) {
    full = ONDREL_TRY(mask->broadcast_as(Shape({B, H, L, S})));
    const auto& st = full->layout().stride();
    ms = {st[0], st[1], st[2], st[3]};
  }
  HostViews<F> views = full ? HostViews<F>({&query, &key, &value, &*full}) : HostViews<F>({&query, &key, &value});
  if (!views.ok) return ondrel::Error::msg("attention: the operands are not host tensors of the compute type");
  if (!accepts_rows(query) || !accepts_rows(key) || !accepts_rows(value))
    return ondrel::Error::msg("attention: operand rows the kernel cannot read in place");
  const auto& qs = query.layout().stride();
  const auto& ks = key.layout().stride();
  const auto& vs = value.layout().stride();
  const int q_ld = static_cast<int>(row_step(query)), k_ld = static_cast<int>(row_step(key)),
            v_ld = static_cast<int>(row_step(value));
  const F* q = views.ptrs[0];
  const F* k = views.ptrs[1];
  const F* v = views.ptrs[2];
  const F* mk = full ? views.ptrs[3] : nullptr;
  const F scale = static_cast<F>(scale_in);

  ondrel::HostVec<F> out = ondrel::host_vec_uninit<F>(B * H * L * Ev);
  ondrel::HostVec<F> lse = ondrel::host_vec_uninit<F>(B * H * L);
  const std::size_t out_ld = positions_outer ? H * Ev : Ev;
  const std::size_t bq = std::min(block_rows(S, is_causal), L);
  const std::size_t blocks = (L + bq - 1) / bq;
  // Small attention runs its tasks in order on the calling thread: the
  // same tasks, so the same bits, without handing them to the pool.
  std::optional<ondrel::cpu::SerialScope> serial;
  if (work_macs(B * H, L, S, E + Ev) < kAttentionSplitMinMacs) serial.emplace();
  ondrel::cpu::parallel_indices(B * H * blocks, [&](std::size_t task) {
    const std::size_t bh = task / blocks, i0 = (task % blocks) * bq, rows = std::min(bq, L - i0);
    const std::size_t b = bh / H, h = bh % H;
    // With the causal cut, row i sees keys 0..i: the block needs the first
    // i0 + rows keys only.
    const std::size_t cols = is_causal ? std::min(S, i0 + rows) : S;
    // Output rows out_ld apart; the log-sum-exp of query row i at lse_h[i * H].
    F* out_rows = out.data() + (positions_outer ? (b * L + i0) * H + h : bh * L + i0) * Ev;
    F* lse_h = lse.data() + b * L * H + h;
    if (cols == 0) {
      for (std::size_t r = 0; r < rows; ++r) {
        std::fill(out_rows + r * out_ld, out_rows + r * out_ld + Ev, F(0));
        lse_h[(i0 + r) * H] = 0;
      }
      return;
    }
    // Float32 causal rows without a mask take room after the scores for
    // their seen keys packed end to end (BlockRows::packed).
    const bool pack = std::is_same_v<F, float> && is_causal && !mk;
    // Output rows laid out by position are made packed after those, then
    // divided into place.
    const std::size_t scores = pack ? 2 * rows * cols + kLanes : rows * cols;
    const std::size_t need = scores + (positions_outer ? rows * Ev : 0);
    std::vector<F> own;
    F* p = need <= kKeptScratch ? scratch<F>(need) : (own.resize(need), own.data());
    F sums[kMaxBlockRows];
    const F* qb = q + b * qs[0] + h * qs[1] + i0 * qs[2];
    const F* kb = k + b * ks[0] + h * ks[1];
    const F* vb = v + b * vs[0] + h * vs[1];
    // p (rows x cols, row-major) = Q_rows K[0:cols]^T.
    gemm('T', 'N', static_cast<int>(cols), static_cast<int>(rows), static_cast<int>(E), kb, k_ld, qb, q_ld, F(0),
         p, static_cast<int>(cols));
    // The mask's rows of this batch and head (element (b, h, i, j) at
    // b ms[0] + h ms[1] + i ms[2] + j ms[3]).
    const F* mask_rows = mk ? mk + b * ms[0] + h * ms[1] : nullptr;
    const BlockRows<F> job{p, rows, cols, i0, L, S, is_causal, mask_rows, ms[2], ms[3], scale, sums, lse_h, H,
                            pack ? p + rows * cols : nullptr};
    block_rows_softmax(job);
    // out rows (rows x Ev, row-major) = p V[0:cols], then each row divided
    // by its sum of exponentials.
    F* made = positions_outer ? p + scores : out_rows;
    if (Ev != 0)
      gemm('N', 'N', static_cast<int>(Ev), static_cast<int>(rows), static_cast<int>(cols), vb, v_ld, p,
           static_cast<int>(cols), F(0), made, static_cast<int>(Ev));
    block_rows_divide(made, out_rows, rows, Ev, out_ld, sums);
  });
  serial.reset();
  Tensor o = positions_outer
                 ? ONDREL_TRY(ONDREL_TRY(Tensor::from_vec_impl<F>(std::move(out), Shape({B, L, H, Ev}),
                                                                  query.device(), false))
                                  .transpose(1, 2))
                 : ONDREL_TRY(Tensor::from_vec_impl<F>(std::move(out), Shape({B, H, L, Ev}), query.device(), false));
  Tensor s = ONDREL_TRY(
      ONDREL_TRY(Tensor::from_vec_impl<F>(std::move(lse), Shape({B, L, H}), query.device(), false)).transpose(1, 2));
  return std::pair{std::move(o), std::move(s)};
}

template Result<std::pair<Tensor, Tensor>> attend_rows<float>(const Tensor&, const Tensor&, const Tensor&,
                                                              const std::optional<Tensor>&, bool, double, bool);
template Result<std::pair<Tensor, Tensor>> attend_rows<double>(const Tensor&, const Tensor&, const Tensor&,
                                                               const std::optional<Tensor>&, bool, double, bool);

}  // namespace ondrel::attention
