// The launch step every launcher shares: load the pipeline, bind the
// arguments, record one dispatch.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "ondrel_metal/kernels/elementwise.hpp"
#include "ondrel_metal/utils.hpp"

namespace ondrel_metal::detail {

inline uint64_t product(Dims shape) {
  uint64_t n = 1;
  for (std::size_t d : shape) n *= d;
  return n;
}

// Loads the pipeline for (source, name, constants) and hands it to `run`,
// which binds and dispatches.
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

// Binds with `bind` and dispatches `threads` threads by the linear split.
template <class Bind>
KResult<void> launch(const LaunchContext& c, Source source, KernelName name, std::optional<ConstantValues> constants,
                     uint64_t threads, Bind bind) {
  return with_pipeline(c, source, std::move(name), std::move(constants),
                       [&](const ComputePipeline& p, const ComputeCommandEncoder& e) {
                         bind(e);
                         Grid g = linear_split(p, threads);
                         e.dispatch_thread_groups(g.groups, 1, 1, g.threads, 1, 1);
                       });
}

inline Output out0(const Buffer& b) { return Output{&b, 0}; }
inline Output out_at(BufferOffset b) { return Output{b.buffer, b.offset_in_bytes}; }

}  // namespace ondrel_metal::detail
