// Advanced indexing: the checks a mask index meets before it is used.
#pragma once
#include <cstddef>
#include <span>
#include <string_view>

#include "ondrel/tensor.hpp"

namespace torch_c::aten {

// Refuses a bool or byte mask of rank k that is 0-dim or whose sizes differ
// from the input's dimensions d0 .. d0 + k - 1.
void check_mask_shape(std::string_view label, const ondrel::Tensor& mask, std::size_t d0,
                      std::span<const std::size_t> input_sizes);

}  // namespace torch_c::aten
