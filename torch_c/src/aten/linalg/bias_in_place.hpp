// The bias of addmm and baddbmm added straight into the product they have
// just made, so the sum needs no buffer of its own.
#pragma once

#include "ondrel/tensor.hpp"

namespace torch_c::aten {

// Adds `bias`, broadcast to the sizes of `product`, into `product` element
// by element: the same sums as product + bias. `product` must be a fresh
// tensor that nothing else holds. Returns false, having written nothing,
// unless both are host tensors of one type among F32 and F64 and the
// product is contiguous.
bool add_bias_in_place(const ondrel::Tensor& product, const ondrel::Tensor& bias);

}  // namespace torch_c::aten
