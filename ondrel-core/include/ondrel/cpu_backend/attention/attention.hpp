// CPU attention, three kernels.
//
// attend: blocked CPU attention with an online softmax, computed on host copies of
// the operands with the block sizes, lane structure, exponentials, sum
// orders and probability rounding of the reference CPU flash-attention
// kernel, so that its results are reproduced value for value.
//
// attend_rows: CPU attention over blocks of query rows: per (batch, head) and block of
// rows, the scores as one matrix product, the scale, causal cut and mask, a
// softmax with the vector exponential, then the output as one matrix product.
// The blocks run on the engine's worker pool; their size depends only on the
// key length, so the results do not depend on the thread count.
//
// attend_rows_backward: the gradient of CPU attention: per (batch, head), in blocks of query rows,
// the probabilities recomputed from the scores and the forward's
// log-sum-exp, then the three operand gradients as matrix products. The
// heads run on the engine's worker pool and each writes only its own part of
// the outputs, so the results do not depend on the thread count.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "ondrel/cpu_backend/support/vector_width.hpp"
#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::attention {

// Whether a row's maximum skips NaN in upstream's CPU kernel, for a compute
// type `elem_bytes` wide: without a mask, rows of fewer keys than one of its
// vectors take their maximum over the vector loop's tail, which skips NaN,
// so a row of only NaN and -inf scores is a fully masked one (output 0,
// log-sum-exp 0). Every device follows it.
inline bool row_max_skips_nan(std::size_t elem_bytes, std::size_t keys, bool masked) {
  return !masked && keys < ondrel::cpu::reference_vector_bytes() / elem_bytes;
}

// Reduced-input kinds: how the probabilities and outputs are rounded.
enum : uint8_t { kNotReduced = 0, kBFloat16 = 1, kFloat16 = 2 };

// query (B, H, L, E), key and value (B, H, S, E), mask (B, H, L, S), all in
// the compute type F (float or double). Returns (output (B, H, L, E),
// logsumexp (B, H, L)) in F on the query's device.
template <class F>
ondrel::Result<std::pair<ondrel::Tensor, ondrel::Tensor>> attend(const ondrel::Tensor& query,
                                                                 const ondrel::Tensor& key,
                                                                 const ondrel::Tensor& value,
                                                                 const std::optional<ondrel::Tensor>& mask,
                                                                 bool is_causal, uint8_t kind, double scale);

// ---- rows

// query (B, H, L, E), key (B, H, S, E), value (B, H, S, Ev): CPU tensors of
// F (float or double) whose rows are contiguous (stride 1 along the last
// axis) and at least a row apart (accepts_rows); mask: a CPU tensor of F
// broadcastable to (B, H, L, S), any layout. Returns (output (B, H, L, Ev),
// logsumexp (B, H, L)) in F; a row with every score -inf has output 0 and
// log-sum-exp 0, and so has a row of only NaN and -inf scores when there is
// no mask and S is below one of upstream's vectors of F (64 bytes with
// AVX-512, 32 on other x86 processors). Requires L * S * E > 0.
// The log-sum-exp lies in memory as (B, L, H), and so does the output as
// (B, L, H, Ev) with `positions_outer` (else as (B, H, L, Ev)): dense views
// of those transposed to (B, H, L, .).
// Whether the kernel reads `t` (rank 4) as it is: rows of stride 1, at least
// a row apart, with strides the BLAS can take.
bool accepts_rows(const ondrel::Tensor& t);

template <class F>
ondrel::Result<std::pair<ondrel::Tensor, ondrel::Tensor>> attend_rows(const ondrel::Tensor& query,
                                                                      const ondrel::Tensor& key,
                                                                      const ondrel::Tensor& value,
                                                                      const std::optional<ondrel::Tensor>& mask,
                                                                      bool is_causal, double scale,
                                                                      bool positions_outer = false);

// ---- rows, gradient

// query (B, H, L, E), key (B, H, S, E), value (B, H, S, Ev), out and grad_out
// (B, H, L, Ev), logsumexp (B, H, L): CPU tensors of F (float or double), any
// layout (rows the BLAS can take are read in place). Returns the gradients of
// query, key and value in F, laid out in memory as (B, L, H, E), (B, S, H, E)
// and (B, S, H, Ev): dense views of those transposed to (B, H, ., .).
template <class F>
ondrel::Result<std::array<ondrel::Tensor, 3>> attend_rows_backward(const ondrel::Tensor& query,
                                                                   const ondrel::Tensor& key,
                                                                   const ondrel::Tensor& value,
                                                                   const ondrel::Tensor& out,
                                                                   const ondrel::Tensor& grad_out,
                                                                   const ondrel::Tensor& logsumexp, bool is_causal,
                                                                   double scale);

}  // namespace ondrel::attention
