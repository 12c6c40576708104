// Building the one Vulkan context of the process.
#include <dlfcn.h>
#include <sys/mman.h>

#include <cstring>

#include "vk_runtime.hpp"

namespace torch_c::vulkan {
namespace {

// Loads the Vulkan library and builds an instance, a device, a queue and a command pool into one
// shared context, or ends with an error text. The stages in init run in a fixed order, since each
// needs handles or function pointers from the one before, and the first failure stops the build.
// The outcome is kept for the whole process, so a failure is not retried. Names read from the
// driver pass through fixed_name, which stays within the field's capacity and replaces malformed
// bytes.
std::string fixed_name(const char* field, size_t cap) {
  size_t n = strnlen(field, cap);
  std::string s(field, n);
  // Replace bytes that do not form valid UTF-8 with U+FFFD.
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length: 0xC3 gives 2, 0xE2 gives 3 and 0xF0
    // gives 4. A stray continuation byte such as 0x80 gives 0 and is rejected.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so the next one gets its own chance as a start: 0xC3 followed by
      // 'A' yields the replacement character and then 'A'.
      ++i;
    }
  }
  return out;
}

std::vector<std::string> names_of(const std::vector<VkExtensionProperties>& props) {
  std::vector<std::string> out;
  for (const auto& p : props) out.push_back(fixed_name(p.extensionName, VK_MAX_EXTENSION_NAME_SIZE));
  return out;
}

bool offers(const std::vector<std::string>& list, const char* name) {
  for (const auto& s : list)
    if (s == name) return true;
  return false;
}

// The name is pasted into the field, the PFN type and the looked-up string, so all three must
// match Vulkan's spelling. ctx.instance must exist before this is used.
#define VK_LOAD_INSTANCE(ctx, name) \
  ctx.fn.name = reinterpret_cast<PFN_vk##name>(ctx.fn.GetInstanceProcAddr(ctx.instance, "vk" #name))
// Looks the function up for one device, so ctx.device must be created first; the pointers are
// valid for that device alone.
#define VK_LOAD_DEVICE(ctx, name) \
  ctx.fn.name = reinterpret_cast<PFN_vk##name>(ctx.fn.GetDeviceProcAddr(ctx.device, "vk" #name))

// Tries the candidates in order and keeps the first that loads and has the entry symbol. An empty
// result means success; otherwise the text joins each name and its reason with " | ".
std::string open_loader(VkContext& ctx) {
  std::string tried;
  for (const auto& name : loader_candidates()) {
    std::string reason;
    void* lib = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      // dlerror may return null, and building a string from null is undefined, hence the fallback
      // text.
      const char* e = dlerror();
      reason = e ? e : "dlopen failed, but system did not report the error";
    } else if (void* sym = dlsym(lib, "vkGetInstanceProcAddr"); !sym) {
      reason = "Cannot load `vkGetInstanceProcAddr` symbol from library";
      dlclose(lib);
    } else {
      // The library stays open on success, because the function pointers fetched from it point
      // into its code.
      ctx.library = lib;
      ctx.loader = name;
      ctx.fn.GetInstanceProcAddr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(sym);
      return {};
    }
    if (!tried.empty()) tried += " | ";
    tried += name + ": " + reason;
  }
  return "failed to load the Vulkan loader -- tried " + tried;
}

// A driver that runs out of address space while it starts its device may
// crash the process rather than fail the call (lavapipe does, under an
// address-space limit): the device is started only while this much address
// space is still free, and the probe reports the shortage otherwise.
constexpr std::size_t kDriverHeadroom = std::size_t{1} << 30;

std::string address_space_shortage() {
  // PROT_NONE reserves address space without making pages usable, so the test costs no real
  // memory.
  void* p = mmap(nullptr, kDriverHeadroom, PROT_NONE, MAP_PRIVATE | MAP_ANON, -1, 0);
  if (p == MAP_FAILED)
    return "not enough free address space to start a Vulkan device safely (1 GiB is asked for first; the "
           "process's address-space limit is nearly used up)";
  // The range is given back at once so that the driver can use it. This is a test at one moment,
  // not a lasting reservation.
  munmap(p, kDriverHeadroom);
  return {};
}

// Fills `ctx`; returns the failure text, empty on success.
std::string init(VkContext& ctx) {
  // The space test comes before the loader is opened, so a shortage is reported before any driver
  // code can run.
  if (auto e = address_space_shortage(); !e.empty()) return e;
  if (auto e = open_loader(ctx); !e.empty()) return e;
  auto gipa = ctx.fn.GetInstanceProcAddr;
  ctx.fn.EnumerateInstanceExtensionProperties = reinterpret_cast<PFN_vkEnumerateInstanceExtensionProperties>(
      gipa(VK_NULL_HANDLE, "vkEnumerateInstanceExtensionProperties"));
  // Without an instance only global commands can be looked up, so just these two are fetched here
  // and the rest wait for vkCreateInstance.
  ctx.fn.CreateInstance = reinterpret_cast<PFN_vkCreateInstance>(gipa(VK_NULL_HANDLE, "vkCreateInstance"));
  if (!ctx.fn.CreateInstance) return std::string("vkCreateInstance: ") + result_text(VK_ERROR_INITIALIZATION_FAILED);

  // Instance extensions: a failing query counts as an empty list.
  std::vector<VkExtensionProperties> props;
  if (ctx.fn.EnumerateInstanceExtensionProperties) {
    uint32_t n = 0;
    if (ctx.fn.EnumerateInstanceExtensionProperties(nullptr, &n, nullptr) == VK_SUCCESS) {
      props.resize(n);
      // Setting n to zero makes the resize below empty the list. A VK_INCOMPLETE answer takes this
      // path too, as it is not VK_SUCCESS.
      if (ctx.fn.EnumerateInstanceExtensionProperties(nullptr, &n, props.data()) != VK_SUCCESS) n = 0;
      props.resize(n);
    }
  }
  InstancePlan plan = instance_plan(names_of(props));

  auto app = vk_info<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
  app.apiVersion = VK_API_VERSION_1_1;
  auto ici = vk_info<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
  ici.pNext = plan.layer_settings ? &fast_math_off_settings() : nullptr;
  ici.flags = plan.flags;
  ici.pApplicationInfo = &app;
  ici.enabledExtensionCount = static_cast<uint32_t>(plan.extensions.size());
  ici.ppEnabledExtensionNames = plan.extensions.empty() ? nullptr : plan.extensions.data();
  if (VkResult r = ctx.fn.CreateInstance(&ici, nullptr, &ctx.instance); r != VK_SUCCESS)
    return "vkCreateInstance: " + result_text(r);

  VK_LOAD_INSTANCE(ctx, EnumeratePhysicalDevices);
  VK_LOAD_INSTANCE(ctx, GetPhysicalDeviceProperties);
  VK_LOAD_INSTANCE(ctx, GetPhysicalDeviceQueueFamilyProperties);
  VK_LOAD_INSTANCE(ctx, GetPhysicalDeviceFeatures);
  VK_LOAD_INSTANCE(ctx, GetPhysicalDeviceMemoryProperties);
  VK_LOAD_INSTANCE(ctx, EnumerateDeviceExtensionProperties);
  VK_LOAD_INSTANCE(ctx, CreateDevice);
  VK_LOAD_INSTANCE(ctx, GetDeviceProcAddr);

  // Physical device.
  uint32_t count = 0;
  if (VkResult r = ctx.fn.EnumeratePhysicalDevices(ctx.instance, &count, nullptr); r != VK_SUCCESS)
    return "vkEnumeratePhysicalDevices: " + result_text(r);
  std::vector<VkPhysicalDevice> devs(count);
  if (count > 0) {
    VkResult r = ctx.fn.EnumeratePhysicalDevices(ctx.instance, &count, devs.data());
    // VK_INCOMPLETE is accepted here because the handles already written are usable; the resize
    // then trims the list to the count returned.
    if (r != VK_SUCCESS && r != VK_INCOMPLETE) return "vkEnumeratePhysicalDevices: " + result_text(r);
    devs.resize(count);
  }
  std::vector<DeviceCandidate> cands;
  // Runs parallel to devs, so the index picked by choose_device serves both lists.
  std::vector<VkPhysicalDeviceProperties> dprops(devs.size());
  for (size_t i = 0; i < devs.size(); ++i) {
    ctx.fn.GetPhysicalDeviceProperties(devs[i], &dprops[i]);
    uint32_t nf = 0;
    ctx.fn.GetPhysicalDeviceQueueFamilyProperties(devs[i], &nf, nullptr);
    std::vector<VkQueueFamilyProperties> fams(nf);
    ctx.fn.GetPhysicalDeviceQueueFamilyProperties(devs[i], &nf, fams.data());
    DeviceCandidate c{dprops[i].deviceType, {}};
    // Flags are pushed in family order, so a position in this list is also the Vulkan queue family
    // index, which is how chosen->second is used.
    for (uint32_t f = 0; f < nf; ++f) c.families.push_back(fams[f].queueFlags);
    cands.push_back(std::move(c));
  }
  auto chosen = choose_device(cands);
  if (!chosen) return std::string("no physical device has a COMPUTE queue family");
  ctx.physical = devs[chosen->first];
  ctx.queue_family = chosen->second;
  ctx.device_name = fixed_name(dprops[chosen->first].deviceName, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE);
  ctx.device_type = device_type_name(dprops[chosen->first].deviceType);

  // Logical device.
  std::vector<VkExtensionProperties> dext;
  {
    uint32_t n = 0;
    if (ctx.fn.EnumerateDeviceExtensionProperties(ctx.physical, nullptr, &n, nullptr) == VK_SUCCESS) {
      dext.resize(n);
      if (ctx.fn.EnumerateDeviceExtensionProperties(ctx.physical, nullptr, &n, dext.data()) != VK_SUCCESS) n = 0;
      dext.resize(n);
    }
  }
  std::vector<std::string> dnames = names_of(dext);
  const char* portability = "VK_KHR_portability_subset";
  float priority = 1.0f;
  auto qci = vk_info<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
  qci.queueFamilyIndex = ctx.queue_family;
  qci.queueCount = 1;
  qci.pQueuePriorities = &priority;
  auto dci = vk_info<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
  dci.queueCreateInfoCount = 1;
  dci.pQueueCreateInfos = &qci;
  // Vulkan requires this extension to be enabled on any device that offers it. The create info
  // takes the address of the local pointer, which lives until the call below.
  if (offers(dnames, portability)) {
    dci.enabledExtensionCount = 1;
    dci.ppEnabledExtensionNames = &portability;
  }
  if (VkResult r = ctx.fn.CreateDevice(ctx.physical, &dci, nullptr, &ctx.device); r != VK_SUCCESS)
    return "vkCreateDevice: " + result_text(r);

  VK_LOAD_DEVICE(ctx, GetDeviceQueue);
  VK_LOAD_DEVICE(ctx, CreateCommandPool);
  VK_LOAD_DEVICE(ctx, CreateBuffer);
  VK_LOAD_DEVICE(ctx, DestroyBuffer);
  VK_LOAD_DEVICE(ctx, GetBufferMemoryRequirements);
  VK_LOAD_DEVICE(ctx, AllocateMemory);
  VK_LOAD_DEVICE(ctx, FreeMemory);
  VK_LOAD_DEVICE(ctx, BindBufferMemory);
  VK_LOAD_DEVICE(ctx, MapMemory);
  VK_LOAD_DEVICE(ctx, UnmapMemory);
  VK_LOAD_DEVICE(ctx, CreateShaderModule);
  VK_LOAD_DEVICE(ctx, DestroyShaderModule);
  VK_LOAD_DEVICE(ctx, CreateDescriptorSetLayout);
  VK_LOAD_DEVICE(ctx, CreatePipelineLayout);
  VK_LOAD_DEVICE(ctx, CreateComputePipelines);
  VK_LOAD_DEVICE(ctx, CreateDescriptorPool);
  VK_LOAD_DEVICE(ctx, AllocateDescriptorSets);
  VK_LOAD_DEVICE(ctx, FreeDescriptorSets);
  VK_LOAD_DEVICE(ctx, UpdateDescriptorSets);
  VK_LOAD_DEVICE(ctx, AllocateCommandBuffers);
  VK_LOAD_DEVICE(ctx, FreeCommandBuffers);
  VK_LOAD_DEVICE(ctx, BeginCommandBuffer);
  VK_LOAD_DEVICE(ctx, EndCommandBuffer);
  VK_LOAD_DEVICE(ctx, CmdBindPipeline);
  VK_LOAD_DEVICE(ctx, CmdBindDescriptorSets);
  VK_LOAD_DEVICE(ctx, CmdPushConstants);
  VK_LOAD_DEVICE(ctx, CmdDispatch);
  VK_LOAD_DEVICE(ctx, CreateFence);
  VK_LOAD_DEVICE(ctx, DestroyFence);
  VK_LOAD_DEVICE(ctx, QueueSubmit);
  VK_LOAD_DEVICE(ctx, WaitForFences);

  // Queue index 0 is the only valid one, since a single queue was requested from this family.
  ctx.fn.GetDeviceQueue(ctx.device, ctx.queue_family, 0, &ctx.queue);
  VkPhysicalDeviceFeatures feats{};
  ctx.fn.GetPhysicalDeviceFeatures(ctx.physical, &feats);
  ctx.fn.GetPhysicalDeviceMemoryProperties(ctx.physical, &ctx.memory);
  ctx.shader_int64 = feats.shaderInt64 != 0;
  ctx.shader_int16 = feats.shaderInt16 != 0;
  ctx.shader_float64 = feats.shaderFloat64 != 0;
  ctx.khr_8bit_storage = offers(dnames, "VK_KHR_8bit_storage");
  ctx.khr_16bit_storage = offers(dnames, "VK_KHR_16bit_storage");

  auto pci = vk_info<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
  pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  // Command buffers from this pool may only be submitted to queues of the same family, so it must
  // match the queue fetched above.
  pci.queueFamilyIndex = ctx.queue_family;
  if (VkResult r = ctx.fn.CreateCommandPool(ctx.device, &pci, nullptr, &ctx.command_pool); r != VK_SUCCESS)
    return "vkCreateCommandPool: " + result_text(r);
  return {};
}

}  // namespace

// The list is a function-local static, so the returned reference stays valid for callers that keep
// it.
const std::vector<std::string>& loader_candidates() {
  static const std::vector<std::string> names{"libvulkan.dylib"};
  return names;
}

const std::variant<VkContext, std::string>& context() {
  // Built once, by the first caller; a later caller waits for the build. Never released.
  static const auto* built = [] {
    // The context is built in place on the heap and its address never changes, which matters
    // because each buffer from alloc stores a pointer to it.
    auto* v = new std::variant<VkContext, std::string>(std::in_place_index<0>);
    // On failure the text replaces the partly filled context, so callers see either a finished
    // context or a reason, never something between.
    if (std::string e = init(std::get<0>(*v)); !e.empty()) v->emplace<1>(std::move(e));
    return v;
  }();
  return *built;
}

}  // namespace torch_c::vulkan
