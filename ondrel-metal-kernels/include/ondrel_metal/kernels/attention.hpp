// The element types of the attention kernels' launch interface.
#pragma once
#include <cstdint>

namespace ondrel_metal {

enum class SdpaDType : uint8_t { BF16, F16, F32 };

// "BF16", "F16" or "F32".
const char* debug_name(SdpaDType t);

}  // namespace ondrel_metal
