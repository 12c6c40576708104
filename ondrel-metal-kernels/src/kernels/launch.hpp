// The launch step shared by the one-dimensional launchers: load the
// pipeline, bind, and dispatch `threads` threads split by linear_split.
#pragma once
#include <optional>
#include <utility>

#include "ondrel_metal/kernels/elementwise.hpp"
#include "ondrel_metal/utils.hpp"

namespace ondrel_metal {

// An output bound at offset 0.
inline Output out0(const Buffer& b) { return Output{&b, 0}; }

template <class Bind>
KResult<void> launch_linear(const LaunchContext& c, Source source, KernelName name,
                            std::optional<ConstantValues> constants, uint64_t threads, Bind bind) {
  ComputePipeline p =
      ONDREL_METAL_TRY(c.kernels.load_pipeline_with_constants(c.device, source, std::move(name), std::move(constants)));
  const ComputeCommandEncoder& e = c.encoder.as_ref();
  e.encode_pipeline(p);
  bind(e);
  Grid g = linear_split(p, threads);
  e.dispatch_thread_groups(g.groups, 1, 1, g.threads, 1, 1);
  return {};
}

}  // namespace ondrel_metal
