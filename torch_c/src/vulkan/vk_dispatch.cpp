// The kernel cache and the synchronous dispatch of one kernel.
#include <algorithm>
#include <cstring>

#include "vk_runtime.hpp"

namespace torch_c::vulkan {

// Turns SPIR-V into a cached compute pipeline and runs it synchronously. A dispatch fetches or
// builds the kernel under kernel_lock, then takes submit_lock to bind the buffers, record one
// command buffer, submit it and wait on a fence. The kernel function takes no lock itself, so its
// caller must hold kernel_lock. The cache is keyed by name alone, so one name must always stand
// for the same code, buffer count and push size. The first push word sets the number of
// workgroups, so the word list must not be empty.
std::variant<Kernel, std::string> VkContext::kernel(const char* name, std::span<const uint8_t> spirv,
                                                    uint32_t buffers, uint32_t words) const {
  // A cached kernel returns before the SPIR-V is looked at, so the arguments matter only on the
  // first build of a name.
  if (auto it = kernels.find(name); it != kernels.end()) return it->second;
  if (spirv.size() % 4 != 0) return std::string(name) + ": SPIR-V length is not a multiple of 4";
  std::vector<uint32_t> code(spirv.size() / 4);
  // Assembles words from little-endian bytes whatever the host's order or the span's alignment:
  // bytes 01 02 03 04 become 0x04030201.
  for (size_t i = 0; i < code.size(); ++i)
    code[i] = uint32_t(spirv[4 * i]) | uint32_t(spirv[4 * i + 1]) << 8 | uint32_t(spirv[4 * i + 2]) << 16 |
              uint32_t(spirv[4 * i + 3]) << 24;
  auto smi = vk_info<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
  smi.codeSize = spirv.size();
  smi.pCode = code.data();
  VkShaderModule module = VK_NULL_HANDLE;
  if (VkResult r = fn.CreateShaderModule(device, &smi, nullptr, &module); r != VK_SUCCESS)
    return "vkCreateShaderModule(" + std::string(name) + "): " + result_text(r);

  Kernel k;
  k.bindings = buffers;
  std::vector<VkDescriptorSetLayoutBinding> binds(buffers);
  // Binding i stands for the i-th buffer of the call; the descriptor writes in
  // dispatch_kernel_words rely on the same numbering.
  for (uint32_t i = 0; i < buffers; ++i)
    binds[i] = {i, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
  auto dli = vk_info<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
  dli.bindingCount = buffers;
  dli.pBindings = binds.data();
  // Serves the steps that run while the shader module exists: it destroys the module and then
  // builds the message.
  auto fail = [&](const char* what, VkResult r) {
    fn.DestroyShaderModule(device, module, nullptr);
    return std::string(what) + "(" + name + "): " + result_text(r);
  };
  if (VkResult r = fn.CreateDescriptorSetLayout(device, &dli, nullptr, &k.set_layout); r != VK_SUCCESS)
    return fail("vkCreateDescriptorSetLayout", r);
  // The range covers at least four words: 2 words still declare 16 bytes, while 6 words declare
  // 24.
  VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, 4 * std::max(words, 4u)};
  auto pli = vk_info<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
  pli.setLayoutCount = 1;
  pli.pSetLayouts = &k.set_layout;
  pli.pushConstantRangeCount = 1;
  pli.pPushConstantRanges = &range;
  if (VkResult r = fn.CreatePipelineLayout(device, &pli, nullptr, &k.pipeline_layout); r != VK_SUCCESS)
    return fail("vkCreatePipelineLayout", r);
  auto cpi = vk_info<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
  cpi.stage = vk_info<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
  cpi.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  cpi.stage.module = module;
  cpi.stage.pName = "main";
  cpi.layout = k.pipeline_layout;
  cpi.basePipelineIndex = -1;
  if (VkResult r = fn.CreateComputePipelines(device, VK_NULL_HANDLE, 1, &cpi, nullptr, &k.pipeline); r != VK_SUCCESS)
    return fail("vkCreateComputePipelines", r);
  // A finished pipeline no longer needs its shader module, so the module can go here.
  fn.DestroyShaderModule(device, module, nullptr);
  // The pool must hold the descriptors of all 64 sets: a kernel with 3 buffers needs 192.
  VkDescriptorPoolSize ps{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 64 * buffers};
  auto dpi = vk_info<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
  // Without this flag the FreeDescriptorSets call after each dispatch would not be allowed.
  dpi.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  dpi.maxSets = 64;
  dpi.poolSizeCount = 1;
  dpi.pPoolSizes = &ps;
  if (VkResult r = fn.CreateDescriptorPool(device, &dpi, nullptr, &k.pool); r != VK_SUCCESS)
    return "vkCreateDescriptorPool(" + std::string(name) + "): " + result_text(r);
  // The kernel is stored only once every step has succeeded, so a failed build is tried again on
  // the next call.
  kernels.emplace(name, k);
  return k;
}

Failure VkContext::dispatch_kernel_words(const char* name, std::span<const uint8_t> spirv,
                                         std::span<const VkBuffer* const> buffers,
                                         std::span<const uint32_t> words) const {
  Kernel k;
  {
    std::lock_guard lock(kernel_lock);
    auto got = kernel(name, spirv, static_cast<uint32_t>(buffers.size()), static_cast<uint32_t>(words.size()));
    if (auto* e = std::get_if<std::string>(&got)) return *e;
    // Copying the kernel lets kernel_lock go before the submission, so other threads can look up
    // kernels while this one waits for the device.
    k = std::get<Kernel>(got);
  }
  Failure failure;
  {
    // Vulkan leaves it to the caller to synchronise the descriptor pool, command pool and queue.
    // This one lock covers all three and is held through the wait, so dispatches on a context run
    // one at a time.
    std::lock_guard lock(submit_lock);
    auto dsa = vk_info<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    dsa.descriptorPool = k.pool;
    dsa.descriptorSetCount = 1;
    dsa.pSetLayouts = &k.set_layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (VkResult r = fn.AllocateDescriptorSets(device, &dsa, &set); r != VK_SUCCESS)
      return "vkAllocateDescriptorSets: " + result_text(r);
    // Sized in full up front because each write keeps a pointer to its element; growing the vector
    // later would leave those pointers dangling.
    std::vector<VkDescriptorBufferInfo> infos(buffers.size());
    std::vector<VkWriteDescriptorSet> writes(buffers.size());
    for (size_t i = 0; i < buffers.size(); ++i) {
      infos[i] = {buffers[i]->handle, 0, VK_WHOLE_SIZE};
      writes[i] = vk_info<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
      writes[i].dstSet = set;
      writes[i].dstBinding = static_cast<uint32_t>(i);
      writes[i].descriptorCount = 1;
      writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
      writes[i].pBufferInfo = &infos[i];
    }
    fn.UpdateDescriptorSets(device, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);

    auto cba = vk_info<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    cba.commandPool = command_pool;
    cba.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cba.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    bool waited_ok = true;  // false when the device may still use the per-call objects
    if (VkResult r = fn.AllocateCommandBuffers(device, &cba, &cmd); r != VK_SUCCESS) {
      failure = "vkAllocateCommandBuffers: " + result_text(r);
    } else {
      auto cbb = vk_info<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
      cbb.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
      if (VkResult r = fn.BeginCommandBuffer(cmd, &cbb); r != VK_SUCCESS) {
        failure = "vkBeginCommandBuffer: " + result_text(r);
      } else {
        uint32_t n = words[0];
        // Rounds up to groups of 64: 128 items give 2 groups, 130 give 3 and 0 gives 0. Adding the
        // remainder separately avoids the overflow that n + 63 could cause near the 32-bit limit.
        uint32_t groups = n / 64 + (n % 64 != 0 ? 1 : 0);
        fn.CmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, k.pipeline);
        fn.CmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, k.pipeline_layout, 0, 1, &set, 0, nullptr);
        // Push words as little-endian bytes, four per word.
        std::vector<uint8_t> bytes(words.size() * 4);
        for (size_t i = 0; i < words.size(); ++i)
          for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<uint8_t>(words[i] >> (8 * b));
        // The pushed size must stay within the range declared when this kernel was first built.
        fn.CmdPushConstants(cmd, k.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                            static_cast<uint32_t>(bytes.size()), bytes.data());
        fn.CmdDispatch(cmd, groups, 1, 1);
        auto fci = vk_info<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
        if (VkResult r = fn.EndCommandBuffer(cmd); r != VK_SUCCESS) {
          failure = "vkEndCommandBuffer: " + result_text(r);
        } else if (VkResult r2 = fn.CreateFence(device, &fci, nullptr, &fence); r2 != VK_SUCCESS) {
          failure = "vkCreateFence: " + result_text(r2);
        } else {
          auto si = vk_info<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
          si.commandBufferCount = 1;
          si.pCommandBuffers = &cmd;
          // A failed submission leaves waited_ok true, since the device received no work, and the
          // cleanup below still runs.
          if (VkResult r3 = fn.QueueSubmit(queue, 1, &si, fence); r3 != VK_SUCCESS) {
            // The wait is limited to 10,000,000,000 nanoseconds, or 10 seconds. A timeout is not
            // VK_SUCCESS, so it is reported as a failure and the objects are kept.
            failure = "vkQueueSubmit: " + result_text(r3);
          } else if (VkResult r4 = fn.WaitForFences(device, 1, &fence, VK_TRUE, 10'000'000'000ull);
                     r4 != VK_SUCCESS) {
            failure = "vkWaitForFences: " + result_text(r4);
            waited_ok = false;
          }
        }
      }
    }
    // After a failed wait the device may still hold these objects: they are
    // left alive (a bounded leak) rather than released under the device.
    if (waited_ok) {
      // Early failures leave the fence or the command buffer null, hence the tests. The descriptor
      // set needs none, because a failed allocation has already returned.
      if (fence != VK_NULL_HANDLE) fn.DestroyFence(device, fence, nullptr);
      if (cmd != VK_NULL_HANDLE) fn.FreeCommandBuffers(device, command_pool, 1, &cmd);
      fn.FreeDescriptorSets(device, k.pool, 1, &set);
    }
  }
  // Returning first keeps failed dispatches out of the counter.
  if (failure) return failure;
  counters().shader_dispatches.fetch_add(1);
  return std::nullopt;
}

}  // namespace torch_c::vulkan
