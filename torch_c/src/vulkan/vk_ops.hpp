// The closed list of operator keys the vulkan device serves, read off the
// router's own table (vk_router.cpp).
#pragma once
#include <string>
#include <vector>

namespace torch_c::vulkan {

// The keys, sorted by their bytes.
const std::vector<std::string>& vulkan_ops();

}  // namespace torch_c::vulkan
