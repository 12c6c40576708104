// The bias of addmm and baddbmm added straight into the product they have
// just made, so the sum needs no buffer of its own.
#pragma once

#include <optional>

#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

// Adds `bias`, broadcast to the sizes of `product`, into `product` element
// by element: the same sums as product + bias. `product` must be a fresh
// tensor that nothing else holds. Returns false, having written nothing,
// unless both are host tensors of one type among F32 and F64 and the
// product is contiguous.
bool add_bias_in_place(const ondrel::Tensor& product, const ondrel::Tensor& bias);

// product + bias (bias broadcast to the sizes of `product`) rounded to
// `target`, BF16 or F16: the sums of add_bias_in_place, each narrowed as
// reduced::to_dtype narrows, in one pass and into a new row-major tensor of
// `target` (no float32 buffer holds the sums). None, having done nothing,
// unless both are F32 host tensors, the product is contiguous and `target` is
// BF16 or F16.
std::optional<ondrel::Tensor> add_bias_narrowed(const ondrel::Tensor& product, const ondrel::Tensor& bias,
                                                ondrel::DType target);

// bias (broadcast to [m, n]) + a b for matrices a [m, k] and b [k, n]: the
// bias placed in the result first and the product added onto it by the
// BLAS, with no pass of its own. None, having done nothing, unless all three
// are host tensors of one type among F32 and F64 and the matrices are
// row-major or transposed row-major.
std::optional<ondrel::Tensor> product_onto_bias(const ondrel::Tensor& bias, const ondrel::Tensor& a,
                                                const ondrel::Tensor& b);

}  // namespace ondrel::cpu
