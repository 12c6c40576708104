// Launchers of the index-select, gather and scatter kernels. Each binds its
// sizes (the source around the indexed dimension: left, extent, right) and
// buffers at fixed indices and records one dispatch; none allocates or waits.
#pragma once
#include "ondrel_metal/kernels/elementwise.hpp"

namespace ondrel_metal {

// One thread per output element; a strided source is read through its
// dims and strides unless `contiguous`.
KResult<void> call_index_select(const LaunchContext& c, KernelName name, Dims shape, std::size_t ids_size,
                                std::size_t dim, bool contiguous, Dims src_dims, Dims src_strides, BufferOffset input,
                                BufferOffset ids, const Buffer& output);
// One thread per output element; the source is read as a dense block of
// `shape` from its offset.
KResult<void> call_gather(const LaunchContext& c, KernelName name, Dims shape, std::size_t ids_size, std::size_t dim,
                          BufferOffset input, BufferOffset ids, const Buffer& output);
// One thread per (left, right) column of the source, walking its extent.
KResult<void> call_scatter(const LaunchContext& c, KernelName name, Dims src_shape, Dims dst_shape, std::size_t dim,
                           BufferOffset input, BufferOffset ids, BufferOffset output);

}  // namespace ondrel_metal
