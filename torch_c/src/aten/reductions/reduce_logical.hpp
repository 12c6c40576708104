// The nonzero mask: a U8 tensor of the input's shape, 1 where an element is
// nonzero (NaN included). Used by any/all and the element-wise logical and.
#pragma once
#include <string_view>

#include "ondrel/tensor.hpp"

namespace torch_c::aten {

ondrel::Tensor any_from(std::string_view op, const ondrel::Tensor& t);

}  // namespace torch_c::aten
