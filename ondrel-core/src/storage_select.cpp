// Storage: routing of the copies, selections, reductions and products.
#include <string>

#include "ondrel/storage.hpp"

namespace ondrel {
namespace {

// Builds the error for copies whose two ends have no common backend. It asks both storages for
// their device, so it is called only once the copy has been given up.
Error mismatch(const Storage& a, const Storage& b, const char* op) {
  return Error::bt(Error(Error::BinaryDeviceMismatch{op, a.device().location(), b.device().location()}));
}

}  // namespace

// The source's backend picks the branch, and the destination must then be of the same kind. A CPU
// source with a Metal destination enters the first branch, finds no CPU pointer, skips the else
// branches and falls through to the mismatch error.
Status Storage::copy_strided_src(Storage& dst, std::size_t dst_offset, const Layout& src_layout) const {
  if (const CpuStorage* s = as_cpu()) {
    if (CpuStorage* d = dst.as_cpu()) return s->copy_strided_src(*d, dst_offset, src_layout);
  } else if (const MetalStorage* s = as_metal()) {
    if (MetalStorage* d = dst.as_metal()) return s->copy_strided_src(*d, dst_offset, src_layout);
  } else if (dst.backend() == Backend::Cuda) {
    // Host and Metal sources were taken by the branches above, so here both ends are Cuda.
    return Error(Error::CudaNotBuilt{});
  }
  return mismatch(*this, dst, "copy");
}

// Chooses its path exactly as copy_strided_src does, but the region is given by two sizes, strides
// and offsets in place of a layout. None of them is checked against the storages' lengths at this
// level.
Status Storage::copy2d(Storage& dst, std::size_t d1, std::size_t d2, std::size_t src_stride, std::size_t dst_stride,
                       std::size_t src_offset, std::size_t dst_offset) const {
  if (const CpuStorage* s = as_cpu()) {
    if (CpuStorage* d = dst.as_cpu()) return s->copy2d(*d, d1, d2, src_stride, dst_stride, src_offset, dst_offset);
  } else if (const MetalStorage* s = as_metal()) {
    if (MetalStorage* d = dst.as_metal())
      return s->copy2d(*d, d1, d2, src_stride, dst_stride, src_offset, dst_offset);
  } else if (dst.backend() == Backend::Cuda) {
    return Error(Error::CudaNotBuilt{});
  }
  return mismatch(*this, dst, "copy2d");
}

// Only the devices are compared: the ids hold positions, so their element type is free to differ
// from that of the data. An F32 storage can be indexed by U32 ids.
Result<Storage> Storage::index_select(const Storage& ids, const Layout& layout, const Layout& ids_layout,
                                      std::size_t dim) const {
  ONDREL_TRY(same_device(ids, "index-select"));
  return route2(
      ids, "index-select",
      [&](const CpuStorage& s, const CpuStorage& i) { return s.index_select(i, layout, ids_layout, dim); },
      [&](const MetalStorage& s, const MetalStorage& i) { return s.index_select(i, layout, ids_layout, dim); });
}

// As in index_select, the ids need the same device but not the same element type. Here `dim` and
// both layouts reach the backend unchanged.
Result<Storage> Storage::gather(const Layout& layout, const Storage& ids, const Layout& ids_layout,
                                std::size_t dim) const {
  ONDREL_TRY(same_device(ids, "gather"));
  return route2(
      ids, "gather", [&](const CpuStorage& s, const CpuStorage& i) { return s.gather(layout, i, ids_layout, dim); },
      [&](const MetalStorage& s, const MetalStorage& i) { return s.gather(layout, i, ids_layout, dim); });
}

// Writes into this storage, so it returns a Status and is not const; the caller must hold write
// access. The element types of `src` and this storage are not compared at this level.
Status Storage::scatter_set(const Layout& layout, const Storage& ids, const Layout& ids_layout, const Storage& src,
                            const Layout& src_layout, std::size_t dim) {
  ONDREL_TRY(same_device(ids, "scatter-set"));
  ONDREL_TRY(same_device(src, "scatter-set"));
  // Both operands were just compared with this storage's device, so knowing that this one is on
  // the host is enough to dereference the pointers of the other two.
  if (CpuStorage* d = as_cpu()) return d->scatter_set(layout, *ids.as_cpu(), ids_layout, *src.as_cpu(), src_layout, dim);
  if (MetalStorage* d = as_metal())
    return d->scatter_set(layout, *ids.as_metal(), ids_layout, *src.as_metal(), src_layout, dim);
  return Error(Error::CudaNotBuilt{});
}

// The reduction kind is a run-time value handed to the backend with the list of dimensions, which
// is not checked here for range or duplicates.
Result<Storage> Storage::reduce_op(ReduceOp op, const Layout& layout, std::span<const std::size_t> dims) const {
  return route1([&](const CpuStorage& s) { return s.reduce_op(op, layout, dims); },
                [&](const MetalStorage& s) { return s.reduce_op(op, layout, dims); });
}

// The four sizes in `bmnk` come from the caller and are forwarded as they are; nothing here
// compares them with the two layouts.
Result<Storage> Storage::matmul(const Storage& rhs, std::array<std::size_t, 4> bmnk, const Layout& lhs_layout,
                                const Layout& rhs_layout) const {
  ONDREL_TRY(same_device_and_dtype(rhs, "matmul"));
  return route2(
      rhs, "matmul",
      [&](const CpuStorage& a, const CpuStorage& b) { return a.matmul(b, bmnk, lhs_layout, rhs_layout); },
      [&](const MetalStorage& a, const MetalStorage& b) { return a.matmul(b, bmnk, lhs_layout, rhs_layout); });
}

}  // namespace ondrel
