// The gradient of CPU attention: per (batch, head), in blocks of query rows,
// the probabilities recomputed from the scores and the forward's
// log-sum-exp, then the three operand gradients as matrix products. The
// heads run on the engine's worker pool and each writes only its own part of
// the outputs, so the results do not depend on the thread count.
#pragma once
#include <array>

#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace torch_c::flash {

// query (B, H, L, E), key (B, H, S, E), value (B, H, S, Ev), out and grad_out
// (B, H, L, Ev), logsumexp (B, H, L): CPU tensors of F (float or double), any
// layout. Returns the gradients of query, key and value, contiguous, in F.
template <class F>
ondrel::Result<std::array<ondrel::Tensor, 3>> attend_rows_backward(const ondrel::Tensor& query,
                                                                   const ondrel::Tensor& key,
                                                                   const ondrel::Tensor& value,
                                                                   const ondrel::Tensor& out,
                                                                   const ondrel::Tensor& grad_out,
                                                                   const ondrel::Tensor& logsumexp, bool is_causal,
                                                                   double scale);

}  // namespace torch_c::flash
