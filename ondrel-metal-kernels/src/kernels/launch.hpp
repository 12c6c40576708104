// The launch step the launchers share: load the pipeline, bind, and record
// one dispatch (for the one-dimensional launchers, `threads` threads split
// by linear_split).
#pragma once
#include <cstdint>
#include <optional>
#include <utility>

#include "ondrel_metal/kernels/elementwise.hpp"
#include "ondrel_metal/utils.hpp"

namespace ondrel_metal {

// An output bound at offset 0, or at the offset it carries.
inline Output out0(const Buffer& b) { return Output{&b, 0}; }
inline Output out_at(BufferOffset b) { return Output{b.buffer, b.offset_in_bytes}; }

inline uint64_t product(Dims shape) {
  uint64_t n = 1;
  for (std::size_t d : shape) n *= d;
  return n;
}

// Loads the pipeline for (source, name, constants), sets it and hands it to
// `run`, which binds and dispatches.
template <class Run>
KResult<void> with_pipeline(const LaunchContext& c, Source source, KernelName name,
                            std::optional<ConstantValues> constants, Run run) {
  ComputePipeline p =
      ONDREL_METAL_TRY(c.kernels.load_pipeline_with_constants(c.device, source, std::move(name), std::move(constants)));
  const ComputeCommandEncoder& e = c.encoder.as_ref();
  e.encode_pipeline(p);
  run(p, e);
  return {};
}

template <class Bind>
KResult<void> launch_linear(const LaunchContext& c, Source source, KernelName name,
                            std::optional<ConstantValues> constants, uint64_t threads, Bind bind) {
  return with_pipeline(c, source, std::move(name), std::move(constants),
                       [&](const ComputePipeline& p, const ComputeCommandEncoder& e) {
                         bind(e);
                         Grid g = linear_split(p, threads);
                         e.dispatch_thread_groups(g.groups, 1, 1, g.threads, 1, 1);
                       });
}

}  // namespace ondrel_metal
