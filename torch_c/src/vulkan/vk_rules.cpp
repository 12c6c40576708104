// The pure rules of the Vulkan context: result texts, the instance plan, the
// device and memory-type choices.
#include <string>

#include "vk_runtime.hpp"

namespace torch_c::vulkan {

// Holds the decisions made while setting up Vulkan, written as functions that make no Vulkan calls
// and work only from what they are given. Extension names go into instance_plan, whose
// layer_settings flag says whether the structure from fast_math_off_settings may be chained.
// Device candidates go into choose_device, and the chosen device's memory properties into
// choose_memory_type; both return an empty optional when nothing fits, which the caller must
// handle. The one piece of changing state is the set of process-wide counters.
std::string result_text(VkResult r) {
  switch (static_cast<int>(r)) {
    case 0: return "Command successfully completed";
    case 1: return "A fence or query has not yet completed";
    case 2: return "A wait operation has not completed in the specified time";
    case 3: return "An event is signaled";
    case 4: return "An event is unsignaled";
    case 5: return "A return array was too small for the result";
    case -1: return "A host memory allocation has failed";
    case -2: return "A device memory allocation has failed";
    case -3: return "Initialization of an object could not be completed for implementation-specific reasons";
    case -4: return "The logical or physical device has been lost";
    case -5: return "Mapping of a memory object has failed";
    case -6: return "A requested layer is not present or could not be loaded";
    case -7: return "A requested extension is not supported";
    case -8: return "A requested feature is not supported";
    case -9:
      return "The requested version of Vulkan is not supported by the driver or is otherwise incompatible for "
             "implementation-specific reasons";
    case -10: return "Too many objects of the type have already been created";
    case -11: return "A requested format is not supported on this device";
    case -12: return "A pool allocation has failed due to fragmentation of the pool's memory";
    case -13:
      return "An unknown error has occurred; either the application has provided invalid input, or an "
             "implementation failure has occurred";
    case -1000069000: return "ERROR_OUT_OF_POOL_MEMORY";
    case -1000072003: return "ERROR_INVALID_EXTERNAL_HANDLE";
    case -1000161000: return "ERROR_FRAGMENTATION";
    case -1000257000: return "ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS";
    case 1000297000: return "PIPELINE_COMPILE_REQUIRED";
    case -1000000000: return "ERROR_SURFACE_LOST_KHR";
    case -1000000001: return "ERROR_NATIVE_WINDOW_IN_USE_KHR";
    case 1000001003: return "SUBOPTIMAL_KHR";
    case -1000001004: return "ERROR_OUT_OF_DATE_KHR";
    case -1000003001: return "ERROR_INCOMPATIBLE_DISPLAY_KHR";
    case -1000011001: return "ERROR_VALIDATION_FAILED_EXT";
    case -1000012000: return "ERROR_INVALID_SHADER_NV";
    // An unlisted code keeps its number in the text, so 12345 reads UNKNOWN_RESULT_12345.
    default: return "UNKNOWN_RESULT_" + std::to_string(static_cast<int>(r));
  }
}

// Requests only extensions that were offered, because instance creation fails if an absent one is
// named. The stored pointers are string literals, so the plan does not depend on the offered list
// staying alive.
InstancePlan instance_plan(const std::vector<std::string>& offered) {
  InstancePlan plan;
  auto has = [&](const char* name) {
    for (const auto& s : offered)
      if (s == name) return true;
    return false;
  };
  if (has("VK_KHR_portability_enumeration")) {
    plan.extensions.push_back("VK_KHR_portability_enumeration");
    // The flag is valid only with its extension enabled, so the two are set together. Without them
    // the loader leaves out devices that implement Vulkan only in part, such as MoltenVK.
    plan.flags = VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR;
  }
  if (has("VK_EXT_layer_settings")) {
    plan.extensions.push_back("VK_EXT_layer_settings");
    // Set only along with the extension, since the chained structure has no meaning without it.
    plan.layer_settings = true;
  }
  return plan;
}

const LayerSettingsCreateInfoEXT& fast_math_off_settings() {
  // All three objects are static because each is pointed to by the next: info holds the address of
  // setting, and setting that of value. Locals would leave the returned structure pointing at dead
  // storage.
  static const int32_t value = 0;
  static const LayerSettingEXT setting{"MoltenVK", "MVK_CONFIG_FAST_MATH_ENABLED", kLayerSettingTypeInt32, 1, &value};
  static const LayerSettingsCreateInfoEXT info{kLayerSettingsCreateInfoType, nullptr, 1, &setting};
  return info;
}

std::optional<std::pair<size_t, uint32_t>> choose_device(const std::vector<DeviceCandidate>& devices) {
  auto score = [](VkPhysicalDeviceType t) {
    switch (t) {
      case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 3;
      case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 2;
      case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 1;
      default: return 0;
    }
  };
  std::optional<std::pair<size_t, uint32_t>> best;
  // Starting below the lowest score lets a device that scores 0, such as a CPU implementation, be
  // chosen when nothing better exists.
  int best_score = -1;
  for (size_t i = 0; i < devices.size(); ++i) {
    const auto& fams = devices[i].families;
    for (uint32_t f = 0; f < fams.size(); ++f) {
      if (!(fams[f] & VK_QUEUE_COMPUTE_BIT)) continue;
      // The strict comparison keeps the earliest device among equals. Given an integrated GPU, a
      // discrete GPU without a compute family, and a discrete GPU whose family 1 is the first with
      // compute, the result is {2, 1}.
      if (score(devices[i].type) > best_score) {
        best = std::pair{i, f};
        best_score = score(devices[i].type);
      }
      // Only the first compute family of a device counts; later ones could not change its score.
      break;
    }
  }
  return best;
}

std::optional<uint32_t> choose_memory_type(const VkPhysicalDeviceMemoryProperties& props, uint32_t allowed) {
  // The masks are sums of property bits: device local 1, host visible 2, host coherent 4. The
  // outer loop runs over the masks, so a full match at a high index beats a partial match at a low
  // one. With types 1 and 2 allowed and flags {7,6,7}, type 0 is skipped and type 2 is returned.
  for (uint32_t want : {7u, 6u}) {
    // The bound of 32 keeps the shift of the 32-bit allowed mask defined whatever count the
    // properties carry.
    for (uint32_t i = 0; i < props.memoryTypeCount && i < 32; ++i)
      if ((allowed >> i & 1) && (props.memoryTypes[i].propertyFlags & want) == want) return i;
  }
  return std::nullopt;
}

std::string device_type_name(VkPhysicalDeviceType t) {
  switch (t) {
    case VK_PHYSICAL_DEVICE_TYPE_OTHER: return "OTHER";
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return "INTEGRATED_GPU";
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return "DISCRETE_GPU";
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return "VIRTUAL_GPU";
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return "CPU";
    // A type outside the list is given as its number.
    default: return std::to_string(static_cast<int>(t));
  }
}

Counters& counters() {
  // A function-local static gives the process one instance, created on first use with thread-safe
  // initialisation. Its members are atomic, so they can be updated without a lock.
  static Counters c;
  return c;
}

}  // namespace torch_c::vulkan
