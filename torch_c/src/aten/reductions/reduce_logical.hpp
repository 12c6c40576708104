// The nonzero mask: a U8 tensor of the input's shape, 1 where an element is
// nonzero (NaN included). Used by any/all and the element-wise logical and.
#pragma once
#include <string_view>
#include <vector>

#include "ondrel/tensor.hpp"

namespace torch_c::aten {

ondrel::Tensor any_from(std::string_view op, const ondrel::Tensor& t);

// Whether any (or, with `all`, every) element of each lane along `dims`
// (sorted, distinct) is nonzero: a U8 tensor of 0 and 1. Also the sum and
// the product taken in bool, which convert each element to bool first.
ondrel::Tensor nonzero_reduced(std::string_view op, const ondrel::Tensor& t, const std::vector<std::size_t>& dims,
                               bool keepdim, bool all);

}  // namespace torch_c::aten
