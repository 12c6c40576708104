// Index assignment in place: source elements written into (or added onto)
// chosen elements of a destination view, touching only those elements, in
// the destination's own element type.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

// A walk over the positions of the written region in row-major order. At
// coordinates c the destination element is
//   dst start + offsets[sum c[i] * pos_stride[i]] + sum c[i] * dst_stride[i]
// and the source element src start + sum c[i] * src_stride[i] (a stride of 0
// repeats an element). `offsets` are the checked element offsets the index
// values select (non-negative).
struct IndexPutWalk {
  std::vector<std::size_t> dims;
  std::vector<std::size_t> dst_stride, pos_stride, src_stride;
  std::vector<std::size_t> offsets;
};

// Writes the walk's source elements of `src` into `dst` (both CPU tensors of
// one element type; strided views are read and written through their own
// strides), or adds them when `accumulate`: one position after another in
// the walk's order, so an element chosen several times receives its values
// in that order. Accumulation adds in the element type's own arithmetic
// (integers wrap; the 16- and 8-bit floats round each sum once), or, when
// `logical` (U8 holding bools), keeps 1 where either element is nonzero. An
// Error, with nothing written, for the packed types, mismatched types, other
// devices, a shared storage, or a walk reaching outside either storage.
Status index_put_tensors(const Tensor& dst, const Tensor& src, const IndexPutWalk& walk, bool accumulate,
                         bool logical = false);

}  // namespace ondrel::cpu
