// A tensor with some of its dimensions read in reverse, copied straight into
// a new contiguous tensor (no index tensor is built for the reversal).
#pragma once
#include <cstddef>
#include <span>

#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

// A contiguous copy of `x` on x's device whose dimensions in `dims` run in
// reverse; a dimension listed twice flips back. Refuses a dimension out of
// range, and the packed sub-byte element types.
Result<Tensor> flipped(const Tensor& x, std::span<const std::size_t> dims);

}  // namespace ondrel::cpu
