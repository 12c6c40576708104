/*
 * Encodes reductions that split the input into out_length equal blocks and run one threadgroup per
 * block. The contiguous and strided entry points differ only in the parameters they bind; a shared
 * launcher works out block size, thread count and scratch memory. The width rule is also used by
 * the softmax launcher.
 */
#include "ondrel_metal/kernels/reduce.hpp"

#include <vector>

#include "launch.hpp"

namespace ondrel_metal {
namespace {

// The values are bound as 32-bit integers, so each must fit in 32 bits.
std::vector<uint32_t> narrow32(Dims values) { return std::vector<uint32_t>(values.begin(), values.end()); }

// Threadgroup memory for the partials: values of up to 8 bytes at index 0,
// 32-bit positions at index 1 (read by the argument reductions only).
void set_partials(const ComputeCommandEncoder& e, uint64_t width) {
  // Metal wants threadgroup memory lengths in multiples of 16: a width of 1 needs 4 bytes at index
  // 1 and gets 16.
  auto rounded = [](uint64_t n) { return (n + 15) / 16 * 16; };
  e.set_threadgroup_memory_length(0, rounded(width * 8));
  e.set_threadgroup_memory_length(1, rounded(width * 4));
}

template <class Bind>
KResult<void> launch_reduce(const LaunchContext& c, KernelName name, Dims shape, std::size_t out_length, Bind bind) {
  uint64_t len = product(shape);
  // Shape {4, 6} with out_length 4 gives blocks of 6. A zero out_length skips the division, and
  // the dispatch then has no groups to run.
  uint64_t el_per_block = out_length == 0 ? 0 : len / out_length;
  return with_pipeline(
      c, Source::Reduce, std::move(name), std::nullopt, [&](const ComputePipeline& p, const ComputeCommandEncoder& e) {
        // Computed inside the callback because the thread limit is known only once the pipeline is
        // loaded.
        uint64_t width = reduce_width(el_per_block, p.max_total_threads_per_threadgroup());
        bind(e, uint32_t(len), uint32_t(el_per_block));
        set_partials(e, width);
        e.dispatch_thread_groups(out_length, 1, 1, width, 1, 1);
      });
}

}  // namespace

// Rounds half the block size up to a power of two, then caps it at the largest power of two within
// max_threads. A block of 10 gives 5, then 8; with a limit of 6 the cap is 4. The result is at
// least 1, even for an empty block.
uint64_t reduce_width(uint64_t el_per_block, uint64_t max_threads) {
  uint64_t half = el_per_block / 2, p = 1;
  while (p < half) p <<= 1;
  uint64_t cap = 1;
  while (cap * 2 <= max_threads) cap <<= 1;
  return p < cap ? p : cap;
}

KResult<void> call_reduce_contiguous(const LaunchContext& c, KernelName name, Dims shape, std::size_t out_length,
                                     BufferOffset input, const Buffer& output) {
  return launch_reduce(c, std::move(name), shape, out_length,
                       [&](const ComputeCommandEncoder& e, uint32_t len, uint32_t el_per_block) {
                         std::vector<uint32_t> dims = narrow32(shape);
                         set_params(e, len, uint32_t(shape.size()), dims, el_per_block, input, out0(output));
                       });
}

KResult<void> call_reduce_strided(const LaunchContext& c, KernelName name, Dims shape, Dims strides,
                                  std::size_t out_length, BufferOffset input, const Buffer& output) {
  return launch_reduce(c, std::move(name), shape, out_length,
                       [&](const ComputeCommandEncoder& e, uint32_t len, uint32_t el_per_block) {
                         // These vectors need to live only until set_params returns.
                         std::vector<uint32_t> dims = narrow32(shape), st = narrow32(strides);
                         set_params(e, len, uint32_t(shape.size()), dims, st, el_per_block, input,
                                    out0(output));
                       });
}

}  // namespace ondrel_metal
