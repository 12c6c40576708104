// The scaled causal mask of attention scores.
#pragma once

#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

// A contiguous copy of the scores times `scale` with -inf in place of the
// scores above the main diagonal of every matrix of the last two axes
// (float32 and float64 on the CPU; on Metal the cut is a mask built on the
// host).
Result<Tensor> scale_and_causal_mask(const Tensor& scores, double scale);

}  // namespace ondrel::cpu
