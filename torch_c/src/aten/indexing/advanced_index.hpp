// Advanced indexing: index entries, masks turned into coordinate lists.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ondrel/tensor.hpp"

namespace torch_c::aten {

// One advanced index applied to one input dimension: its values in
// row-major order of the index tensor, and that tensor's shape.
struct IndexEntry {
  std::size_t dim;
  std::vector<int64_t> values;
  std::vector<std::size_t> shape;
};

// The k entries (dimensions d0 .. d0 + k - 1, shape [n]) of the true
// elements of a bool or byte mask of rank k, whose sizes must match the
// input's from d0 on.
std::vector<IndexEntry> mask_to_indices(std::string_view label, const ondrel::Tensor& mask, std::size_t d0,
                                        std::span<const std::size_t> input_sizes);

}  // namespace torch_c::aten
