// The compiled compute modules the module carries, one per kernel name.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace torch_c::vulkan {

// The SPIR-V bytes of kernel `name`; empty when there is no such kernel.
std::span<const uint8_t> spirv_module(const char* name);
// Every kernel name, in build order.
const std::vector<const char*>& spirv_names();

}  // namespace torch_c::vulkan
