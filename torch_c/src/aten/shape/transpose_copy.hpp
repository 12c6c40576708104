// Contiguous copies of views.
#pragma once
#include <string_view>

#include "ondrel/tensor.hpp"

namespace torch_c::aten {

// The tensor itself when contiguous, else a row-major copy into new storage.
ondrel::Tensor contiguous_of(std::string_view label, const ondrel::Tensor& t);
// A fresh row-major copy of the view's elements.
ondrel::Tensor compact_copy_of(std::string_view label, const ondrel::Tensor& t);

}  // namespace torch_c::aten
