// Selection by a condition, shared with the meta-device kernels.
#pragma once
#include <string_view>

#include "aten/dispatch/dtype_tags.hpp"
#include "ondrel/tensor.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::aten {

// Accepts bool and uint8 conditions; RuntimeError otherwise.
void where_condition_check(Tag dtype);
// The condition, both values broadcast to one shape and converted to the
// result's storage type, then selected elementwise.
ondrel::Tensor where_select(std::string_view label, const tensor::PyTensorBase& condition,
                            const ondrel::Tensor& on_true, const ondrel::Tensor& on_false, Tag result);

}  // namespace torch_c::aten
