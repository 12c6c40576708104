// Index addition: slices of a source added onto the slices of a copy of the
// destination chosen by a list of positions, in the destination's own type.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

// How the scaled source meets the destination.
struct IndexAddScale {
  double alpha = 1.0;     // floats: alpha rounded to the element type scales each source element
  int64_t int_alpha = 1;  // integers: products and sums wrap
  bool logical = false;   // U8 holding bools: 1 where the destination or (alpha and source) is nonzero
};

// A contiguous tensor of x's shape on x's device: x's elements with, for each
// position j along `dim` of `src` (x's rank, x's sizes outside `dim`), src's
// slice j added onto x's slice ids[j], in row-major order of `src` (repeated
// positions accumulate in that order). A float sum is
// round(x + round(alpha * s)), each rounding once from float64 to the element
// type. Zero-dimensional x and src: one addition of the single elements.
// `ids` must be checked positions below x's size along `dim`.
Result<Tensor> index_add(const Tensor& x, std::size_t dim, std::span<const int64_t> ids, const Tensor& src,
                         const IndexAddScale& scale);

// The same with the positions an integer tensor of one dimension or none
// (I64 read where it lies; other integer types converted first).
Result<Tensor> index_add(const Tensor& x, std::size_t dim, const Tensor& ids, const Tensor& src,
                         const IndexAddScale& scale);

}  // namespace ondrel::cpu
