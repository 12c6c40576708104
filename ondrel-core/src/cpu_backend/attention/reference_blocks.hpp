// The block and vector structure of upstream's CPU flash-attention kernel on
// this processor, as far as its results on rows of NaN and infinite scores
// follow it: the blocked kernel reproduces the structure, the row kernels
// ask it about those rows.
#pragma once
#include <algorithm>
#include <cstddef>
#include <limits>
#include <type_traits>

#include "ondrel/cpu_backend/attention/attention.hpp"
#include "ondrel/cpu_backend/support/vector_width.hpp"

namespace ondrel::attention {

// Query rows per block for L query rows.
inline std::size_t reference_query_block(std::size_t L) {
  const std::size_t bq = L >= 768 ? 256 : L >= 192 ? 64 : 32;
  return std::max<std::size_t>(1, std::min(bq, L));
}

// The blocks of keys a block of query rows takes start below this: with the
// causal cut, below the block's last row. Each block holds a whole block's
// worth of keys (or up to S) all the same; keys past a row's diagonal score
// -inf, and their values still meet the zero probabilities.
inline std::size_t reference_keys(std::size_t i0, std::size_t rows, std::size_t S, bool causal) {
  return causal ? std::min(S, i0 + rows) : S;
}

// Keys per block for S keys.
inline std::size_t reference_key_block(std::size_t S) {
  return std::min<std::size_t>(std::max<std::size_t>(S, 1), 512);
}

// Elements of F in one of upstream's vectors.
template <class F>
std::size_t reference_lanes() {
  return ondrel::cpu::reference_vector_bytes() / sizeof(F);
}

// Whether a row's maximum skips NaN (attention.hpp).
template <class F>
bool max_skips_nan(std::size_t keys, bool masked) {
  return row_max_skips_nan(sizeof(F), keys, masked);
}

// Whether the float32 exponential of the vector loop takes NaN (from an
// infinite score less the infinite maximum) to +inf, as with AVX2; the tail
// and the other widths keep NaN.
inline bool vector_exp_nan_overflows() {
#if ONDREL_X86_WIDTHS
  return ondrel::cpu::vector_width() == ondrel::cpu::VectorWidth::Avx2;
#else
  return false;
#endif
}

// For a float32 row of `seen` scores (query row i of L, S keys) whose
// maximum is +inf and which holds no NaN: whether its log-sum-exp is +inf
// rather than NaN. It is when the +inf scores (NaN once the maximum is taken
// off) all fall in the vector part of the last block of keys the row's
// block of query rows takes (a later block would rescale by exp(NaN)).
template <class F>
bool infinite_row_sum_overflows(const F* row, std::size_t seen, std::size_t i, std::size_t L, std::size_t S,
                                bool causal) {
  if (!std::is_same_v<F, float> || !vector_exp_nan_overflows()) return false;
  const std::size_t bq = reference_query_block(L), i0 = i / bq * bq;
  const std::size_t keys = reference_keys(i0, std::min(bq, L - i0), S, causal);
  const std::size_t bk = reference_key_block(S), last = (keys - 1) / bk * bk;
  const std::size_t vec_end = last + std::min(bk, S - last) / reference_lanes<F>() * reference_lanes<F>();
  for (std::size_t j = 0; j < seen; ++j)
    if (row[j] == std::numeric_limits<F>::infinity() && (j < last || j >= vec_end)) return false;
  return true;
}

}  // namespace ondrel::attention
