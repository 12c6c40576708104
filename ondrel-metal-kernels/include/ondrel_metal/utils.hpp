// The one-dimensional grid rule and the work-per-thread rule of launchers.
#pragma once
#include <cstdint>

#include "ondrel_metal/kernel.hpp"

namespace ondrel_metal {

struct Grid {
  uint64_t groups;
  uint64_t threads;
};

// t threads in groups of min(t, the pipeline's maximum) (at least 1).
Grid linear_split(const ComputePipeline& pipeline, uint64_t t);

// Elements per thread of looping kernels: max(1, 8 / element size).
uint64_t work_per_thread(uint64_t dtype_size);

// ceil(len / work_per_thread(dtype_size)).
uint64_t looping_threads(uint64_t dtype_size, uint64_t len);

}  // namespace ondrel_metal
