/*
 * Launches index-select, gather and scatter along one dimension. Each first folds the shape into
 * three numbers, the extents before, at and after that dimension, so the kernels need not handle
 * arbitrary rank. Select and gather start one thread per output element, scatter one per column.
 */
#include "ondrel_metal/kernels/indexing.hpp"

#include "launch.hpp"

namespace ondrel_metal {
namespace {

struct AroundDim {
  uint64_t left, extent, right;
};

// Shape {2, 3, 4, 5} with dim 1 gives left 2, extent 3, right 20. An empty side has product 1, so
// the first and last dimensions need no special case; dim must be below the rank.
AroundDim around(Dims shape, std::size_t dim) {
  return {product(shape.first(dim)), shape[dim], product(shape.subspan(dim + 1))};
}

}  // namespace

KResult<void> call_index_select(const LaunchContext& c, KernelName name, Dims shape, std::size_t ids_size,
                                std::size_t dim, bool contiguous, Dims src_dims, Dims src_strides, BufferOffset input,
                                BufferOffset ids, const Buffer& output) {
  AroundDim a = around(shape, dim);
  // The ids replace the chosen dimension: 7 ids with left 2 and right 20 give 280 elements,
  // whatever the extent was.
  uint64_t dst_el = uint64_t{ids_size} * a.left * a.right;
  return launch_linear(c, Source::Indexing, std::move(name), std::nullopt, dst_el, [&](const ComputeCommandEncoder& e) {
    // The kernel's strided path also needs the number of source dims, bound last.
    set_params(e, dst_el, a.left, a.extent, a.right, uint64_t{ids_size}, contiguous, src_dims, src_strides, input,
               ids, out0(output), uint64_t{src_dims.size()});
  });
}

KResult<void> call_gather(const LaunchContext& c, KernelName name, Dims shape, std::size_t ids_size, std::size_t dim,
                          BufferOffset input, BufferOffset ids, const Buffer& output) {
  AroundDim a = around(shape, dim);
  uint64_t dst_el = uint64_t{ids_size} * a.left * a.right;
  return launch_linear(c, Source::Indexing, std::move(name), std::nullopt, dst_el, [&](const ComputeCommandEncoder& e) {
    set_params(e, dst_el, a.left, a.extent, a.right, uint64_t{ids_size}, input, ids, out0(output));
  });
}

KResult<void> call_scatter(const LaunchContext& c, KernelName name, Dims src_shape, Dims dst_shape, std::size_t dim,
                           BufferOffset input, BufferOffset ids, BufferOffset output) {
  AroundDim a = around(src_shape, dim);
  // A source of {2, 3, 4} with dim 1 gets 8 threads, not 24; the 3 entries along dim are left to
  // the one thread of their column.
  uint64_t columns = a.left * a.right;
  // The destination may have another extent along dim than the source, so it is bound separately.
  uint64_t dst_dim_size = dst_shape[dim];
  return launch_linear(c, Source::Indexing, std::move(name), std::nullopt, columns, [&](const ComputeCommandEncoder& e) {
    set_params(e, columns, a.left, a.extent, a.right, dst_dim_size, input, ids, out_at(output));
  });
}

}  // namespace ondrel_metal
