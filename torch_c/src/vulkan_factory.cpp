// The Vulkan factories while this build has no Vulkan context: every call is
// refused as the device being unavailable.
#include "vulkan_factory.hpp"

#include <string>

#include "err.hpp"

namespace torch_c::vulkan {
namespace {
[[noreturn]] void unavailable(std::string_view op) {
  err::raise(err::not_implemented(
      std::string(op) +
      ": the vulkan device is not available in this process -- this build of torch._C has no Vulkan context. "
      "Nothing falls back to the CPU here (docs/devices/VULKAN.md §5): a vulkan tensor is a VkBuffer, so there is "
      "nothing to fall back with."));
}
}  // namespace

PyRef factory(std::string_view op, const std::vector<std::size_t>&, uint8_t, float) { unavailable(op); }
PyRef arange_factory(std::string_view op, std::size_t, uint8_t, double, double) { unavailable(op); }

}  // namespace torch_c::vulkan
