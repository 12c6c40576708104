// Process-wide switch that selects the blocked reference attention kernel.
#pragma once
#include <atomic>

namespace torch_c::attention {

inline std::atomic<bool> REFERENCE{false};

}  // namespace torch_c::attention
