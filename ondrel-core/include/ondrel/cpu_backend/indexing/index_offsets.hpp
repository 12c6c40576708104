// Element offsets chosen by advanced indices: integer index tensors and
// masks applied to dimensions of an input, broadcast together, each value
// wrapped (a negative one counts from the end) and range checked where it
// lies in its own tensor (no copy of a CPU index tensor, whatever its
// layout).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ondrel/cpu_backend/memory/host_vec.hpp"
#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

// One index: an integer tensor (I64 and I32 read as they are, other integer
// types converted first) applied to input dimension `dim`, or a U8 mask
// whose rank k covers dimensions dim .. dim + k - 1 and which stands for the
// coordinates of its nonzero elements (k indices of shape [nonzero count]).
struct OffsetIndex {
  Tensor index;
  std::size_t dim = 0;
  bool mask = false;
};

// A value outside its dimension, as given.
struct IndexOutside {
  int64_t value = 0;
  std::size_t dim = 0;
  std::size_t size = 0;
};

struct IndexOffsets {
  // The broadcast shape of the indices (masks expanded).
  std::vector<std::size_t> shape;
  // Row-major over `shape`: the sum over the indices of (wrapped value) x
  // weights[its dimension].
  HostVec<int64_t> offsets;
  // The first value outside its dimension, in row-major order over `shape`
  // and then in index order; `offsets` is empty then.
  std::optional<IndexOutside> outside;
  // When the shapes do not broadcast together: each index's shape (masks
  // expanded), and nothing else is filled.
  std::optional<std::vector<std::vector<std::size_t>>> unbroadcastable;
};

// `sizes` are the input's sizes and `weights` one multiplier per input
// dimension. Every index's dimensions must lie within `sizes` (an Error
// otherwise); a mask's sizes are not compared with the input's here.
Result<IndexOffsets> index_offsets(std::span<const OffsetIndex> indices, std::span<const std::size_t> sizes,
                                   std::span<const int64_t> weights);

}  // namespace ondrel::cpu
