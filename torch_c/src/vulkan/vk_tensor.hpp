// A float tensor on the Vulkan device as the tensor object sees it: a shape
// and a shared device buffer. The Vulkan layer builds these.
#pragma once
#include <cstddef>
#include <memory>
#include <vector>

namespace torch_c::vulkan {

// The device buffer; its contents belong to the Vulkan layer.
struct VkBuffer;

struct VkTensor {
  std::vector<std::size_t> shape;
  std::shared_ptr<VkBuffer> buffer;
};

}  // namespace torch_c::vulkan
