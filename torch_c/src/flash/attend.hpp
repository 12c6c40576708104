// Blocked CPU attention with an online softmax, computed on host copies of
// the operands with the block sizes, lane structure, exponentials, sum
// orders and probability rounding of the reference CPU flash-attention
// kernel, so that its results are reproduced value for value.
#pragma once
#include <cstdint>
#include <optional>
#include <utility>

#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace torch_c::flash {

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

}  // namespace torch_c::flash
