// New tensors made directly on the Vulkan device: a shape filled with one
// value, and an arithmetic sequence.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "python/py.hpp"

namespace torch_c::vulkan {

// A Vulkan tensor of the shape whose every element is `value` (dtype tag
// float32 only).
PyRef factory(std::string_view op, const std::vector<std::size_t>& shape, uint8_t dtype, float value);
// A Vulkan tensor of shape [length] holding (float)step * i + (float)start.
PyRef arange_factory(std::string_view op, std::size_t length, uint8_t dtype, double start, double step);

}  // namespace torch_c::vulkan
