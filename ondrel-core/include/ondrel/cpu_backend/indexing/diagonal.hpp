// Diagonals: a matrix's k-th diagonal as a vector, and a vector laid on the
// k-th diagonal of a square matrix of zeros, in the tensor's own type.
#pragma once
#include <cstdint>

#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

// The elements m[i, i + k] (k >= 0) or m[i - k, i] (k < 0) of a
// two-dimensional tensor, as a new vector on m's device (empty when the
// diagonal lies outside).
Result<Tensor> diagonal_of(const Tensor& m, int64_t k);

// A square matrix of n + |k| rows on v's device (n: v's length) holding zeros
// except v on its k-th diagonal.
Result<Tensor> diagonal_matrix(const Tensor& v, int64_t k);

}  // namespace ondrel::cpu
