// CPU attention over blocks of query rows: per (batch, head) and block of
// rows, the scores as one matrix product, the scale, causal cut and mask, a
// softmax with the vector exponential, then the output as one matrix product.
// The blocks run on the engine's worker pool; their size depends only on the
// key length, so the results do not depend on the thread count.
#pragma once
#include <optional>
#include <utility>

#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace torch_c::flash {

// query (B, H, L, E), key (B, H, S, E), value (B, H, S, Ev): CPU tensors of
// F (float or double) whose rows are contiguous (stride 1 along the last
// axis) and at least a row apart (accepts_rows); mask: a CPU tensor of F
// broadcastable to (B, H, L, S), any layout. Returns (output (B, H, L, Ev),
// logsumexp (B, H, L)) in F; a row with every score -inf has output 0 and
// log-sum-exp 0, and so has a row of only NaN and -inf scores when there is
// no mask and S is below one 64-byte vector of F. Requires L * S * E > 0.
// Whether the kernel reads `t` (rank 4) as it is: rows of stride 1, at least
// a row apart, with strides the BLAS can take.
bool accepts_rows(const ondrel::Tensor& t);

template <class F>
ondrel::Result<std::pair<ondrel::Tensor, ondrel::Tensor>> attend_rows(const ondrel::Tensor& query,
                                                                      const ondrel::Tensor& key,
                                                                      const ondrel::Tensor& value,
                                                                      const std::optional<ondrel::Tensor>& mask,
                                                                      bool is_causal, double scale);

}  // namespace torch_c::flash
