// The closed list of operator keys the vulkan device serves.
#pragma once
#include <string>
#include <vector>

namespace torch_c::vulkan {

// The 45 keys, sorted by their bytes.
const std::vector<std::string>& vulkan_ops();

}  // namespace torch_c::vulkan
