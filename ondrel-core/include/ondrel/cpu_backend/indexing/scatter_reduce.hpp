// Scatter with reduction: source elements combined onto the destination
// elements an index chooses along one dimension.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

enum class ScatterReduceKind { Sum, Prod, Mean, Amax, Amin };

struct ScatterReduceArgs {
  std::size_t dim = 0;
  ScatterReduceKind kind = ScatterReduceKind::Sum;
  bool include_self = true;
  bool logical = false;  // U8 holding bools: sum and mean are "or", prod is "and"
};

// A contiguous tensor of x's shape on x's device: x's elements, where every
// element chosen by the index holds the reduction of its own value (when
// include_self) and of the source elements sent to it. `ids` holds the index
// tensor's values (shape `index_dims`, x's rank; every value checked below
// x's size along dim) in row-major order; src (x's element type) is at least
// the index's size in every dimension. The sources combine in row-major index
// order in float64 for floats (NaN wins in amax/amin; a mean divides by the
// number of values combined) and int64 for integers (wrapping; a mean rounds
// down), each chosen element rounded once to the element type at the end.
Result<Tensor> scatter_reduce(const Tensor& x, std::span<const int64_t> ids, std::span<const std::size_t> index_dims,
                              const Tensor& src, const ScatterReduceArgs& args);

// The same with the index tensor itself (I64 read where it lies; other
// integer types converted first).
Result<Tensor> scatter_reduce(const Tensor& x, const Tensor& index, const Tensor& src, const ScatterReduceArgs& args);

}  // namespace ondrel::cpu
