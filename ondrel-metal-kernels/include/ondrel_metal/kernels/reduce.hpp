// Launchers of the block reductions: out_length threadgroups, each reducing
// one block of len / out_length consecutive elements (in logical row-major
// order of `shape`) into one output element. Sizes are bound as 32-bit
// values; callers keep tensors below 2^32 elements.
#pragma once
#include "ondrel_metal/kernels/elementwise.hpp"

namespace ondrel_metal {

// The threadgroup width for blocks of `el_per_block` elements: the smallest
// power of two not below el_per_block / 2 (at least 1), capped at the largest
// power of two the pipeline allows.
uint64_t reduce_width(uint64_t el_per_block, uint64_t max_threads);

KResult<void> call_reduce_contiguous(const LaunchContext& c, KernelName name, Dims shape, std::size_t out_length,
                                     BufferOffset input, const Buffer& output);
KResult<void> call_reduce_strided(const LaunchContext& c, KernelName name, Dims shape, Dims strides,
                                  std::size_t out_length, BufferOffset input, const Buffer& output);

}  // namespace ondrel_metal
