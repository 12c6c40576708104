// Bitwise and, or and xor over CPU views of an integer element type, in that
// type (the bits of the two's complement representation).
#pragma once
#include <cstdint>

#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

enum class BitwiseOp : uint8_t { And, Or, Xor };

// a (op) b for two CPU views of one shape and one integer element type
// (either may be a broadcast view), as a new contiguous CPU tensor.
Result<Tensor> bitwise(BitwiseOp op, const Tensor& a, const Tensor& b);
// a (op) c for every element, c taken modulo the element type (its low bits).
Result<Tensor> bitwise(BitwiseOp op, const Tensor& a, int64_t c);

}  // namespace ondrel::cpu
