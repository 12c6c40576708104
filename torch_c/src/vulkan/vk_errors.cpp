/*
 * Turns refusals and failures of the Vulkan backend into Python exceptions. Operators obtain the
 * device through require, which raises with the stored failure text when context() holds a string
 * instead of a VkContext, and they pass sizes through shader_u32 before using them as push words.
 */
#include "vulkan/vk_errors.hpp"

#include "python/err.hpp"

namespace torch_c::vulkan {

std::string unavailable_message(std::string_view op, std::string_view failure) {
  return std::string(op) + ": the vulkan device is not available in this process -- " + std::string(failure) +
         ". Nothing falls back to the CPU here (docs/devices/VULKAN.md §5): a vulkan tensor is a VkBuffer, so there "
         "is nothing to fall back with.";
}

const VkContext& require(std::string_view op) {
  const auto& c = context();
  if (const auto* e = std::get_if<std::string>(&c)) err::raise(err::not_implemented(unavailable_message(op, *e)));
  return std::get<VkContext>(c);
}

void vk_error(std::string_view op, std::string text) {
  raise(PyExc_RuntimeError, std::string(op) + ": vulkan: " + text);
}

uint32_t shader_u32(std::string_view op, std::string_view what, uint64_t value) {
  // The bound is inclusive: 4294967295 is returned and 4294967296 raises, so the cast cannot drop
  // high bits.
  if (value <= 0xFFFFFFFFull) return static_cast<uint32_t>(value);
  err::raise(err::not_implemented(
      std::string(op) + ": the " + std::string(what) + " is " + std::to_string(value) +
      ", which does not fit the 32-bit index every vulkan shader in this build uses (bound 4294967295). A view is "
      "materialised on this device, so its size is a real allocation and a real index, not a free stride "
      "(docs/devices/VULKAN7.md §2)."));
}

}  // namespace torch_c::vulkan
