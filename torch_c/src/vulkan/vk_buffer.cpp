// Device buffers in host-visible coherent memory and the host transfers
// through a memory mapping (no staging buffer, no command submission).
#include <cstring>

#include "vk_runtime.hpp"

namespace torch_c::vulkan {

// Allocates storage buffers, each with its own device memory, and moves data by mapping that
// memory, copying and unmapping. Allocation yields either a shared buffer or an error text, and a
// failed step first releases what the earlier steps made. Uploads and downloads share one copy
// helper, which counts a transfer only after it succeeded. A buffer keeps a plain pointer to its
// context, so the context must outlive it; a null pointer means there is nothing to release.
VkBuffer::~VkBuffer() {
  if (ctx_ == nullptr) return;
  if (handle != VK_NULL_HANDLE) ctx_->fn.DestroyBuffer(ctx_->device, handle, nullptr);
  if (memory != VK_NULL_HANDLE) ctx_->fn.FreeMemory(ctx_->device, memory, nullptr);
}

std::variant<std::shared_ptr<VkBuffer>, std::string> VkContext::alloc(uint64_t bytes) const {
  auto bci = vk_info<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
  // Vulkan forbids zero-sized buffers, so small requests are raised: 0 and 3 both become 4, while
  // 10 stays 10.
  bci.size = bytes < 4 ? 4 : bytes;
  bci.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ::VkBuffer handle = VK_NULL_HANDLE;
  if (VkResult r = fn.CreateBuffer(device, &bci, nullptr, &handle); r != VK_SUCCESS)
    return "vkCreateBuffer: " + result_text(r);
  VkMemoryRequirements req{};
  fn.GetBufferMemoryRequirements(device, handle, &req);
  auto type = choose_memory_type(memory, req.memoryTypeBits);
  if (!type) {
    fn.DestroyBuffer(device, handle, nullptr);
    return std::string("no host-visible coherent memory type");
  }
  auto mai = vk_info<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
  mai.allocationSize = req.size;
  mai.memoryTypeIndex = *type;
  VkDeviceMemory mem = VK_NULL_HANDLE;
  if (VkResult r = fn.AllocateMemory(device, &mai, nullptr, &mem); r != VK_SUCCESS) {
    fn.DestroyBuffer(device, handle, nullptr);
    return "vkAllocateMemory: " + result_text(r);
  }
  if (VkResult r = fn.BindBufferMemory(device, handle, mem, 0); r != VK_SUCCESS) {
    fn.DestroyBuffer(device, handle, nullptr);
    fn.FreeMemory(device, mem, nullptr);
    return "vkBindBufferMemory: " + result_text(r);
  }
  // The stored size is the driver's requirement, which can exceed the request; mapped_copy maps
  // this whole length.
  return std::make_shared<VkBuffer>(this, handle, mem, req.size);
}

namespace {
// Copies through a whole-allocation mapping; `to_device` picks the direction.
Failure mapped_copy(const VkContext& ctx, const VkBuffer& buf, void* host, size_t bytes, bool to_device) {
  void* mapped = nullptr;
  if (VkResult r = ctx.fn.MapMemory(ctx.device, buf.memory, 0, buf.size, 0, &mapped); r != VK_SUCCESS)
    return "vkMapMemory: " + result_text(r);
  // An empty vector may hand over a null pointer, which memcpy must not get; the mapping and the
  // counter still run.
  if (bytes > 0) {
    if (to_device)
      std::memcpy(mapped, host, bytes);
    else
      std::memcpy(host, mapped, bytes);
  }
  ctx.fn.UnmapMemory(ctx.device, buf.memory);
  (to_device ? counters().host_uploads : counters().host_downloads).fetch_add(1);
  return std::nullopt;
}
}  // namespace

Failure VkContext::upload_i32(const VkBuffer& buf, std::span<const uint32_t> words) const {
  // Dropping const is sound here because the upload direction only reads from the host pointer.
  return mapped_copy(*this, buf, const_cast<uint32_t*>(words.data()), words.size() * 4, true);
}

std::variant<std::vector<float>, std::string> VkContext::download(const VkBuffer& buf, uint64_t n) const {
  std::vector<float> out(n);
  if (auto e = mapped_copy(*this, buf, out.data(), n * 4, false)) return *e;
  return out;
}

std::variant<std::vector<int64_t>, std::string> VkContext::download_i32(const VkBuffer& buf, uint64_t n) const {
  std::vector<int32_t> words(n);
  if (auto e = mapped_copy(*this, buf, words.data(), n * 4, false)) return *e;
  // The words are read as signed 32-bit values and then widened, so the bits 0xFFFFFFFF come back
  // as -1.
  return std::vector<int64_t>(words.begin(), words.end());
}

}  // namespace torch_c::vulkan
