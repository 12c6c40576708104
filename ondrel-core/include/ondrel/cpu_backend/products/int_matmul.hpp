// The exact product of integer tensors.
#pragma once

#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

// Exact product of two integer CPU tensors (int8/16/32/64, uint8) of equal
// rank >= 2 and equal batch sizes, wrapping in the storage width.
Result<Tensor> exact_int_matmul(const Tensor& a, const Tensor& b);

}  // namespace ondrel::cpu
