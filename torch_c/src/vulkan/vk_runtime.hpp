// The process-wide Vulkan compute context: the loader opened by file name,
// one instance, one physical device, one logical device with one compute
// queue, the command pool (the submit lock) and the kernel cache. Failures
// are plain texts; the Python-facing layer turns them into exceptions.
#pragma once
#define VK_NO_PROTOTYPES
#include <vulkan/vulkan_core.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "vulkan/vk_tensor.hpp"

namespace torch_c::vulkan {

// A failure text of a Vulkan operation; empty optional means success.
using Failure = std::optional<std::string>;

// A zeroed Vulkan create-info structure of the given type.
template <class T>
T vk_info(VkStructureType type) {
  T t{};
  t.sType = type;
  return t;
}

// The text of a Vulkan result code: its short description for the core codes,
// its name without the "VK_" prefix otherwise.
std::string result_text(VkResult r);

// The bounds of the values an index buffer holds, set once.
struct IndexRange {
  int64_t lo = 0;
  int64_t hi = 0;
  bool exact = false;
};

// Global, instance and device entry points the backend uses.
struct VkFns {
  PFN_vkGetInstanceProcAddr GetInstanceProcAddr = nullptr;
  PFN_vkEnumerateInstanceExtensionProperties EnumerateInstanceExtensionProperties = nullptr;
  PFN_vkCreateInstance CreateInstance = nullptr;
  PFN_vkEnumeratePhysicalDevices EnumeratePhysicalDevices = nullptr;
  PFN_vkGetPhysicalDeviceProperties GetPhysicalDeviceProperties = nullptr;
  PFN_vkGetPhysicalDeviceQueueFamilyProperties GetPhysicalDeviceQueueFamilyProperties = nullptr;
  PFN_vkGetPhysicalDeviceFeatures GetPhysicalDeviceFeatures = nullptr;
  PFN_vkGetPhysicalDeviceMemoryProperties GetPhysicalDeviceMemoryProperties = nullptr;
  PFN_vkEnumerateDeviceExtensionProperties EnumerateDeviceExtensionProperties = nullptr;
  PFN_vkCreateDevice CreateDevice = nullptr;
  PFN_vkGetDeviceProcAddr GetDeviceProcAddr = nullptr;
  PFN_vkGetDeviceQueue GetDeviceQueue = nullptr;
  PFN_vkCreateCommandPool CreateCommandPool = nullptr;
  PFN_vkCreateBuffer CreateBuffer = nullptr;
  PFN_vkDestroyBuffer DestroyBuffer = nullptr;
  PFN_vkGetBufferMemoryRequirements GetBufferMemoryRequirements = nullptr;
  PFN_vkAllocateMemory AllocateMemory = nullptr;
  PFN_vkFreeMemory FreeMemory = nullptr;
  PFN_vkBindBufferMemory BindBufferMemory = nullptr;
  PFN_vkMapMemory MapMemory = nullptr;
  PFN_vkUnmapMemory UnmapMemory = nullptr;
  PFN_vkCreateShaderModule CreateShaderModule = nullptr;
  PFN_vkDestroyShaderModule DestroyShaderModule = nullptr;
  PFN_vkCreateDescriptorSetLayout CreateDescriptorSetLayout = nullptr;
  PFN_vkCreatePipelineLayout CreatePipelineLayout = nullptr;
  PFN_vkCreateComputePipelines CreateComputePipelines = nullptr;
  PFN_vkCreateDescriptorPool CreateDescriptorPool = nullptr;
  PFN_vkAllocateDescriptorSets AllocateDescriptorSets = nullptr;
  PFN_vkFreeDescriptorSets FreeDescriptorSets = nullptr;
  PFN_vkUpdateDescriptorSets UpdateDescriptorSets = nullptr;
  PFN_vkAllocateCommandBuffers AllocateCommandBuffers = nullptr;
  PFN_vkFreeCommandBuffers FreeCommandBuffers = nullptr;
  PFN_vkBeginCommandBuffer BeginCommandBuffer = nullptr;
  PFN_vkEndCommandBuffer EndCommandBuffer = nullptr;
  PFN_vkCmdBindPipeline CmdBindPipeline = nullptr;
  PFN_vkCmdBindDescriptorSets CmdBindDescriptorSets = nullptr;
  PFN_vkCmdPushConstants CmdPushConstants = nullptr;
  PFN_vkCmdDispatch CmdDispatch = nullptr;
  PFN_vkCreateFence CreateFence = nullptr;
  PFN_vkDestroyFence DestroyFence = nullptr;
  PFN_vkQueueSubmit QueueSubmit = nullptr;
  PFN_vkWaitForFences WaitForFences = nullptr;
};

// One cached compute pipeline with what a dispatch needs to run it.
struct Kernel {
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  uint32_t bindings = 0;
};

class VkContext;

// A device buffer of 32-bit words in host-visible coherent memory. Released
// (handle destroyed, memory freed) when the last shared reference goes away.
struct VkBuffer {
  VkBuffer(const VkContext* ctx, ::VkBuffer handle, VkDeviceMemory memory, uint64_t size)
      : ctx_(ctx), handle(handle), memory(memory), size(size) {}
  VkBuffer(const VkBuffer&) = delete;
  VkBuffer& operator=(const VkBuffer&) = delete;
  ~VkBuffer();

  // The first range set stays; later calls leave it unchanged (callers hold the interpreter lock).
  void set_range(IndexRange r) {
    if (!range_) range_ = r;
  }
  std::optional<IndexRange> range() const { return range_; }

  const VkContext* ctx_;
  ::VkBuffer handle;
  VkDeviceMemory memory;
  uint64_t size;
  // Views other than the identity are copies on this device (vk_view_copies.hpp):
  // the buffers a view was materialised from and into, transitively, share
  // this one list, in the order they were made (null until a view of the
  // buffer is taken).
  std::shared_ptr<std::vector<std::weak_ptr<VkBuffer>>> copies;
  // Where a buffer holding a materialised view reads its source: the view's
  // shape, strides and offset over the source's row-major elements.
  struct ViewSource {
    std::weak_ptr<VkBuffer> buffer;
    std::vector<std::size_t> shape, strides;
    std::size_t offset = 0, source_elems = 0;
  };
  std::optional<ViewSource> source;

 private:
  std::optional<IndexRange> range_;
};

// Process-wide counters, never reset.
struct Counters {
  std::atomic<uint64_t> shader_dispatches{0};
  std::atomic<uint64_t> host_uploads{0};
  std::atomic<uint64_t> host_downloads{0};
};
Counters& counters();

class VkContext {
 public:
  std::string device_name;
  std::string device_type;
  std::string loader;
  void* library = nullptr;
  VkFns fn;
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkPhysicalDeviceMemoryProperties memory{};
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  uint32_t queue_family = 0;
  bool shader_int64 = false, shader_int16 = false, shader_float64 = false;
  bool khr_8bit_storage = false, khr_16bit_storage = false;

  // Buffers and transfers.
  std::variant<std::shared_ptr<VkBuffer>, std::string> alloc(uint64_t bytes) const;
  Failure upload_i32(const VkBuffer& buf, std::span<const uint32_t> words) const;
  std::variant<std::vector<float>, std::string> download(const VkBuffer& buf, uint64_t n) const;
  std::variant<std::vector<int64_t>, std::string> download_i32(const VkBuffer& buf, uint64_t n) const;

  // Runs one kernel synchronously: binding i is buffers[i]; words[0] is the invocation count.
  Failure dispatch_kernel_words(const char* name, std::span<const uint8_t> spirv,
                                std::span<const VkBuffer* const> buffers, std::span<const uint32_t> words) const;

  // The submit lock: owns the command pool.
  mutable std::mutex submit_lock;
  VkCommandPool command_pool = VK_NULL_HANDLE;
  // The kernel cache.
  mutable std::mutex kernel_lock;
  mutable std::unordered_map<std::string, Kernel> kernels;  // by name, not by address

 private:
  std::variant<Kernel, std::string> kernel(const char* name, std::span<const uint8_t> spirv, uint32_t buffers,
                                           uint32_t words) const;
};

// The one context of the process, built on first call; a failure text is final.
const std::variant<VkContext, std::string>& context();

// The loader file names tried, in order.
const std::vector<std::string>& loader_candidates();

// What the instance is created with, from the offered instance extensions.
struct InstancePlan {
  std::vector<const char*> extensions;
  VkInstanceCreateFlags flags = 0;
  bool layer_settings = false;  // chain the MoltenVK fast-math setting
};
InstancePlan instance_plan(const std::vector<std::string>& offered);

// The layer-settings structures chained into the instance create info (the
// header of this SDK may predate them, so they are laid out here).
struct LayerSettingEXT {
  const char* pLayerName;
  const char* pSettingName;
  int32_t type;  // VK_LAYER_SETTING_TYPE_INT32_EXT
  uint32_t valueCount;
  const void* pValues;
};
struct LayerSettingsCreateInfoEXT {
  int32_t sType;  // 1000496000
  const void* pNext;
  uint32_t settingCount;
  const LayerSettingEXT* pSettings;
};
inline constexpr int32_t kLayerSettingsCreateInfoType = 1000496000;
inline constexpr int32_t kLayerSettingTypeInt32 = 1;
// The create info that turns MoltenVK's fast math off; it points at static storage.
const LayerSettingsCreateInfoEXT& fast_math_off_settings();

// The physical device choice: index into `devices` of the best compute-capable
// device and its first compute family, or none.
struct DeviceCandidate {
  VkPhysicalDeviceType type;
  std::vector<VkQueueFlags> families;
};
std::optional<std::pair<size_t, uint32_t>> choose_device(const std::vector<DeviceCandidate>& devices);

// The memory type for a buffer: DEVICE_LOCAL|HOST_VISIBLE|HOST_COHERENT first, then HOST_VISIBLE|HOST_COHERENT.
std::optional<uint32_t> choose_memory_type(const VkPhysicalDeviceMemoryProperties& props, uint32_t allowed);

// The type enumerant's name without its prefix.
std::string device_type_name(VkPhysicalDeviceType t);

}  // namespace torch_c::vulkan
