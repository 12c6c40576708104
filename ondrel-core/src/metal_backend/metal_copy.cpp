// Copies between Metal storages: a dense source in one blit, equally spaced
// rows with the two-dimensional copy kernel, anything else element by
// element through the strided copy kernel.
#include <string>
#include <variant>

#include "metal_launch.hpp"

namespace ondrel {

namespace {

using ondrel_metal::LaunchContext;

// The copies below scale offsets by one element width and name a kernel by one type, so nothing
// converts between types; `op` labels the error.
Status same_dtype(const MetalStorage& src, const MetalStorage& dst, const char* op) {
  if (src.dtype() != dst.dtype()) return Error::bt(Error(Error::BinaryDTypeMismatch{op, src.dtype(), dst.dtype()}));
  return {};
}

// Offsets and n count elements and are widened to 64 bits before scaling to bytes: offset 10 of an
// F32 storage becomes byte 40. The source's width is used for both sides, so callers compare types
// and check bounds first.
Status blit_copy(const MetalRuntime& rt, const char* label, const MetalStorage& src, std::size_t src_offset,
                 const MetalStorage& dst, std::size_t dst_offset, std::size_t n) {
  ondrel_metal::BlitCommandsGuard blit = ONDREL_TRY(rt.blit_command_encoder());
  blit.set_label(label);
  std::size_t w = size_in_bytes(src.dtype());
  blit.copy_from_buffer(*src.buffer(), uint64_t{src_offset} * w, *dst.buffer(), uint64_t{dst_offset} * w,
                        uint64_t{n} * w);
  return {};
}

bool copy2d_type(DType dt) {
  switch (dt) {
    case DType::U8: case DType::U32: case DType::I16: case DType::I8: case DType::I32: case DType::I64:
    case DType::BF16: case DType::F16: case DType::F32: return true;
    default: return false;
  }
}

// I16 and I32 can be copied as a dense run or as evenly spaced rows, but not through the general
// strided kernel.
bool strided_copy_type(DType dt) { return copy2d_type(dt) && dt != DType::I16 && dt != DType::I32; }

}  // namespace

Status MetalStorage::copy_strided_src(MetalStorage& dst, std::size_t dst_offset, const Layout& layout) const {
  const MetalRuntime* rt = ONDREL_TRY(metal_runtime(device_));
  ONDREL_TRY(same_dtype(*this, dst, "copy"));
  const std::size_t n = layout.shape().elem_count();
  // The furthest reachable element is tested, not just n: shape (2, 3) with strides (8, 1) holds 6
  // elements but needs 8 + 2 + 1 = 11 from its start.
  ONDREL_TRY(view_inside(layout, count_, "copy"));
  ONDREL_TRY(inside(dst_offset, n, dst.count(), "copy"));
  if (layout.is_contiguous()) return blit_copy(*rt, "copy_contiguous", *this, layout.start_offset(), dst, dst_offset, n);
  // An empty strided view succeeds here without launching a kernel.
  if (n == 0) return {};
  // Shape (4, 3) with strides (8, 1) is four rows of 3 elements, 8 apart. A layout whose plan is
  // not Rows falls through to the strided kernel.
  if (layout.stride().size() == 1 || layout.stride().back() == 1) {
    StridedBlockPlan blocks = layout.strided_blocks();
    if (auto* rows = std::get_if<StridedBlockPlan::Rows>(&blocks.plan)) {
      // The destination stride equals the row length, so the rows are packed without gaps.
      return copy2d(dst, rows->count, rows->block_len, rows->block_stride, rows->block_len, rows->start, dst_offset);
    }
  }
  if (!strided_copy_type(dtype_))
    return Error::bt(Error::msg(std::string("Metal copy_strided ") + dtype_debug_name(dtype_) + " not implemented"));
  return with_encoder(*rt, [&](const LaunchContext& c) -> Status {
    std::size_t w = size_in_bytes(dst.dtype());
    return launched(ondrel_metal::call_unary_strided(
        c, kernel_name("copy", dtype_, true), layout.dims(), operand(*this, layout), layout.stride(),
        ondrel_metal::BufferOffset{dst.buffer().get(), uint64_t{dst_offset} * w}));
  });
}

Status MetalStorage::copy2d(MetalStorage& dst, std::size_t d1, std::size_t d2, std::size_t src_stride,
                            std::size_t dst_stride, std::size_t src_offset, std::size_t dst_offset) const {
  const MetalRuntime* rt = ONDREL_TRY(metal_runtime(device_));
  if (dtype_ != dst.dtype()) {
    return Error::bt(Error::msg(std::string("copy2d with inconsistent dtypes ") + dtype_debug_name(dtype_) + " " +
                                dtype_debug_name(dst.dtype())));
  }
  // With no rows, d1 - 1 would wrap around, so empty copies skip the bounds checks.
  if (d1 != 0 && d2 != 0) {
    // The last row ends at offset + (d1 - 1) * row stride + d2.
    ONDREL_TRY(inside(src_offset, (d1 - 1) * src_stride + d2, count_, "copy2d"));
    ONDREL_TRY(inside(dst_offset, (d1 - 1) * dst_stride + d2, dst.count(), "copy2d"));
  }
  // When both strides equal the row length there are no gaps, and the rows form a single run of d1
  // * d2 elements.
  if (d2 == src_stride && d2 == dst_stride)
    return blit_copy(*rt, "copy2d_contiguous", *this, src_offset, dst, dst_offset, d1 * d2);
  if (d1 == 0 || d2 == 0) return {};
  if (!copy2d_type(dtype_))
    return Error::bt(Error::msg(std::string("Metal copy2d ") + dtype_debug_name(dtype_) + " not implemented"));
  return with_encoder(*rt, [&](const LaunchContext& c) -> Status {
    std::size_t w = size_in_bytes(dtype_);
    // The two offsets are converted to bytes, while the sizes and strides stay in elements.
    return launched(ondrel_metal::call_copy2d(c, kernel_name("copy2d", dtype_, false), *buffer_, *dst.buffer(), d1,
                                              d2, src_stride, dst_stride, src_offset * w, dst_offset * w));
  });
}

}  // namespace ondrel
