// Masked selection and scatter in the tensor's own element type, and the
// values an expanded receiver keeps where written elements share memory.
#pragma once
#include <cstddef>
#include <span>

#include "ondrel/layout.hpp"
#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

// The number of nonzero elements of a U8 mask (any layout and device).
Result<std::size_t> mask_count(const Tensor& mask);

// The elements of `x` where the U8 `mask` of x's shape is nonzero, in
// row-major order, as a one-dimensional tensor on x's device.
Result<Tensor> masked_select(const Tensor& x, const Tensor& mask);

// A contiguous tensor of x's shape on x's device: x's elements, except that
// the positions where the U8 `mask` of x's shape is nonzero take the elements
// of `source` (same element type) in row-major order. An Error when `source`
// holds fewer elements than the mask selects.
Result<Tensor> masked_scatter(const Tensor& x, const Tensor& mask, const Tensor& source);

// `values` (the receiver's new elements in row-major order) with every element
// whose memory location under the receiver's layout `receiver` is shared with
// a written element taking the last value written there: `written` lists
// row-major positions of written elements in write order. Writing the result
// back through the receiver's view in row-major order then leaves every
// written value in place. A contiguous tensor on values' device.
Result<Tensor> share_overlapping_writes(const Tensor& values, const Layout& receiver,
                                        std::span<const std::size_t> written);

}  // namespace ondrel::cpu
