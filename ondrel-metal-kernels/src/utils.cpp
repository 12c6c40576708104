/*
 * Works out thread counts and threadgroup splits for one-dimensional dispatches.
 */
#include "ondrel_metal/utils.hpp"

#include <algorithm>

namespace ondrel_metal {

Grid linear_split(const ComputePipeline& pipeline, uint64_t t) {
  uint64_t m = pipeline.max_total_threads_per_threadgroup();
  uint64_t g = std::max<uint64_t>(1, std::min(t, m));
  // Rounds up to cover the remainder: t = 1000 with g = 256 gives 4.
  return Grid{(t + g - 1) / g, g};
}

uint64_t work_per_thread(uint64_t dtype_size) {
  if (dtype_size == 0) fatal("attempt to divide by zero");
  // A 16-byte type divides to 0, hence the floor.
  return std::max<uint64_t>(1, 8 / dtype_size);
}

uint64_t looping_threads(uint64_t dtype_size, uint64_t len) {
  uint64_t w = work_per_thread(dtype_size);
  return (len + w - 1) / w;
}

}  // namespace ondrel_metal
