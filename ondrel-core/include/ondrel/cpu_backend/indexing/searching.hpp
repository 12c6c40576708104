// Sorted unique values and bucket search, reading elements in their own type.
#pragma once
#include <cstddef>

#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

// The distinct values of x in ascending order (one-dimensional, x's element
// type and device), the group of every element of x (I64, x's shape) and
// each group's size (I64). Floats compare by value: -0.0 groups with 0.0 (the
// group keeps its first element in x's row-major order) and every NaN, after
// all numbers, is a group of its own. Without `with_inverse` the inverse is
// an empty I64 vector (never built).
struct UniqueGroups {
  Tensor values, inverse, counts;
};
Result<UniqueGroups> unique_sorted(const Tensor& x, bool with_inverse = true);

// For every element of `values`, the number of elements of the sorted
// one-dimensional `bounds` below it (`right`: not above it), found by binary
// search; I64 in values' shape on values' device. Two integer operands
// compare as int64, any float operand makes both float64.
Result<Tensor> bucketize(const Tensor& values, const Tensor& bounds, bool right);

}  // namespace ondrel::cpu
