// Runs one dispatch of a host-compiled kernel.
#pragma once
#include <cstdint>

#include "platform/metal/host_kernel.hpp"

namespace platform::metal::host {

struct DispatchShape {
  uint32_t groups[3];       // threadgroups per grid
  uint32_t group_size[3];   // threads per threadgroup
  uint32_t grid_size[3];    // threads per grid (threads outside it do not run)
};

// Runs every threadgroup in order; `tg_lengths` are the threadgroup memory
// lengths by index.
void run_dispatch(const KernelRecord& kernel, const Bound& bound, const uint64_t* tg_lengths,
                  const DispatchShape& shape);

}  // namespace platform::metal::host
