// The parameter rules the normalisation layers share: which dtype their
// statistics take beside the weight and bias, and the mixed-dtype refusal.
#pragma once
#include <optional>
#include <string>

#include "aten/dispatch/dtype_tags.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::aten::red {

// The dtype of the statistics: the parameters' when they are float32 beside
// a half input, else the input's; mixed dtypes raise `mixed`.
Tag parameter_dtype(Tag input, const std::optional<tensor::PyTensorBase>& w,
                    const std::optional<tensor::PyTensorBase>& b, const std::string& mixed);
// The mixed-dtype RuntimeError text for an input of dtype `input`.
std::string mixed_dtype_error(Tag input);

}  // namespace torch_c::aten::red
