#include "ondrel_metal/kernels/softmax.hpp"

#include <algorithm>
#include <vector>

#include "launch.hpp"
#include "ondrel_metal/kernels/reduce.hpp"

namespace ondrel_metal {

KResult<void> call_softmax(const LaunchContext& c, KernelName name, const SoftmaxSlices& s, bool safe, bool round_exps,
                           BufferOffset input, const Buffer& output) {
  // A view of rank 1 has no kept dims: its one slice starts at position 0.
  std::vector<uint32_t> dims{1}, strides{0};
  if (!s.kept_dims.empty()) {
    dims.assign(s.kept_dims.begin(), s.kept_dims.end());
    strides.assign(s.kept_strides.begin(), s.kept_strides.end());
  }
  return with_pipeline(
      c, Source::Softmax, std::move(name), std::nullopt, [&](const ComputePipeline& p, const ComputeCommandEncoder& e) {
        // The kernel's tree takes at most 1024 threads, the most a device gives a threadgroup.
        const uint64_t width = reduce_width(s.n, std::min<uint64_t>(p.max_total_threads_per_threadgroup(), 1024));
        set_params(e, uint32_t((safe ? 1 : 0) | (round_exps ? 2 : 0)), uint32_t(dims.size()), dims, strides, uint32_t(s.n), uint32_t(s.step),
                   uint32_t(s.inner), input, out0(output));
        e.set_threadgroup_memory_length(0, ((width + 33) * 4 + 15) / 16 * 16);
        e.dispatch_thread_groups(s.slices, 1, 1, width, 1, 1);
      });
}

}  // namespace ondrel_metal
