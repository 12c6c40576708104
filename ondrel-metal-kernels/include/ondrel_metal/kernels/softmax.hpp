// Launcher of the softmax kernels (softmax.metal): one threadgroup per slice
// of `n` elements along one dimension, the width the block reductions give
// a block of n elements, so the slice's sum of exponentials is the one a
// sum reduction over it gives. Sizes are bound as 32-bit values; callers
// keep views below 2^32 elements.
#pragma once
#include "ondrel_metal/kernels/elementwise.hpp"

namespace ondrel_metal {

// The slices of a view: `slices` of them, slice i starting at the position
// i spells in `kept_dims` (row-major, weighed by `kept_strides`) and stepping
// `step` elements along the dimension. The output is contiguous: element k
// of slice i at (i / inner) * n * inner + k * inner + i % inner.
struct SoftmaxSlices {
  Dims kept_dims;
  Dims kept_strides;
  std::size_t slices;
  std::size_t n;
  std::size_t step;
  std::size_t inner;
};

// `safe`: a slice whose elements are all -inf gives zeros. `round_exps`: each
// exponential is rounded to the element type before its division by the sum.
KResult<void> call_softmax(const LaunchContext& c, KernelName name, const SoftmaxSlices& s, bool safe, bool round_exps,
                           BufferOffset input, const Buffer& output);

}  // namespace ondrel_metal
