// How the Vulkan backend reports to Python: the unavailable device, failing
// Vulkan calls and 32-bit index limits.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "vulkan/vk_runtime.hpp"

namespace torch_c::vulkan {

// The ready context, or NotImplementedError naming `op` and the stored failure.
const VkContext& require(std::string_view op);
// The NotImplementedError message of an unavailable device.
std::string unavailable_message(std::string_view op, std::string_view failure);
// RuntimeError "{op}: vulkan: {text}".
[[noreturn]] void vk_error(std::string_view op, std::string text);
// `value` as a push word, or NotImplementedError when it exceeds 32 bits.
uint32_t shader_u32(std::string_view op, std::string_view what, uint64_t value);

}  // namespace torch_c::vulkan
