// Index-select, gather and scatter on Metal storage: one kernel launch each.
// Gather and scatter index without clamping, so their indices are checked on
// the host first; index-select clamps to the last row on the device.
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "metal_launch.hpp"
#include "ondrel/cpu_backend/indexing/index_types.hpp"
#include "ondrel_metal/kernels/indexing.hpp"

namespace ondrel {

namespace {

using ondrel_metal::LaunchContext;

bool index_type(DType dt) { return dt == DType::U8 || dt == DType::U32 || dt == DType::I64; }

bool select_value_type(DType dt) {
  switch (dt) {
    case DType::U8: case DType::U32: case DType::I8: case DType::I64: case DType::BF16: case DType::F16:
    case DType::F32: return true;
    default: return false;
  }
}

// Byte values are served only with byte indices; the other value types accept all three index
// types.
bool gather_served(DType ids, DType v) {
  if (!index_type(ids) || !select_value_type(v)) return false;
  return v != DType::U8 || ids == DType::U8;
}

// U32 values need U32 indices, while U8 and I64 values are not served at all.
bool scatter_served(DType ids, DType v) {
  if (!index_type(ids)) return false;
  if (v == DType::U32) return ids == DType::U32;
  return v == DType::I8 || v == DType::BF16 || v == DType::F16 || v == DType::F32;
}

// The index type comes before the value type; the result has to match a kernel's name exactly.
std::string indexed_name(const char* prefix, DType ids, DType v) {
  return std::string(prefix) + as_str(ids) + "_" + as_str(v);
}

// Picks out the host vectors whose elements can serve as indices, so the visitor below compiles
// for the other storage alternatives too.
template <class V>
concept IndexVec = requires { typename V::value_type; } && cpu_backend::IndexElement<typename V::value_type>;

// Reads the index values of a contiguous view back and checks that each is
// the "absent" marker or below `extent`.
Status check_indices(const MetalStorage& ids, const Layout& l, std::size_t extent, const char* op) {
  const std::size_t n = l.shape().elem_count();
  if (n == 0) return {};
  // Downloads the whole storage, not just the view, which is why the loop starts at the view's
  // offset. The download also flushes and waits for the device, a cost paid by each non-empty
  // gather and scatter.
  CpuStorage host = ONDREL_TRY(ids.to_cpu_storage());
  return std::visit(
      [&](const auto& v) -> Status {
        using V = std::decay_t<decltype(v)>;
        if constexpr (IndexVec<V>) {
          for (std::size_t i = l.start_offset(); i < l.start_offset() + n; ++i) {
            // Sentinels must be skipped before conversion to a position, or the bounds test would
            // judge a marker as if it were an index.
            if (cpu_backend::is_index_sentinel(v[i])) continue;
            uint64_t p = cpu_backend::index_position(v[i]);
            if (p >= extent) return Error::bt(Error(Error::IndexOutOfBounds{op, p, extent}));
          }
          return {};
        } else {
          // Callers test the index dtype before coming here, so reaching this branch is a
          // programming error and not bad input.
          panic(std::string(op) + ": index type checked before reading indices");
        }
      },
      host.variant());
}

}  // namespace

// Replaces the size of `dim` by the number of indices. Selecting 2 indices along dim 1 of a (4, 3,
// 5) view gives 2 * 4 * 5 = 40 elements. The indices are taken as a flat list whatever their rank,
// and the source may be strided because the kernel receives its strides.
Result<MetalStorage> MetalStorage::index_select(const MetalStorage& ids, const Layout& layout, const Layout& ids_l,
                                                std::size_t dim) const {
  const MetalRuntime* rt = ONDREL_TRY(metal_runtime(device_));
  if (!ids_l.is_contiguous()) return Error::bt(Error::msg("Metal index_select requires contiguous ids"));
  if (dim >= layout.rank()) panic("index-select: dim " + std::to_string(dim) + " out of range");
  ONDREL_TRY(view_inside(layout, count_, "index-select"));
  ONDREL_TRY(view_inside(ids_l, ids.count(), "index-select"));
  const auto& dims = layout.dims();
  const std::size_t ids_size = ids_l.shape().elem_count();
  std::size_t count = ids_size;
  for (std::size_t i = 0; i < dims.size(); ++i)
    if (i != dim) count *= dims[i];
  ondrel_metal::SharedBuffer out = ONDREL_TRY(rt->new_buffer(count, dtype_));
  if (!index_type(ids.dtype()) || !select_value_type(dtype_)) {
    return Error::bt(Error::msg(std::string("Metal contiguous index_select ") + dtype_debug_name(ids.dtype()) + " " +
                                dtype_debug_name(dtype_) + " not implemented"));
  }
  // An empty extent has no last row to clamp to: every row selected from it is absent.
  if (count != 0 && dims[dim] == 0) {
    // With an extent of 0, any index other than the absent marker fails the check. This is the one
    // case where index-select reads its indices on the host; otherwise it avoids that wait.
    ONDREL_TRY(check_indices(ids, ids_l, 0, "index-select"));
  }
  Status s = with_encoder(*rt, [&](const LaunchContext& c) -> Status {
    return launched(ondrel_metal::call_index_select(c, indexed_name("is_", ids.dtype(), dtype_), dims, ids_size, dim,
                                                    layout.is_contiguous(), dims, layout.stride(),
                                                    operand(*this, layout), operand(ids, ids_l), *out));
  });
  if (!s.ok()) return std::move(s).error();
  return MetalStorage(std::move(out), device_, count, dtype_);
}

// The output has the shape of the indices. For a (4, 6) source and (3, 2) indices along dim 1, the
// source is narrowed to (3, 6) and 6 elements come out.
Result<MetalStorage> MetalStorage::gather(const Layout& layout, const MetalStorage& ids, const Layout& ids_l,
                                          std::size_t dim) const {
  const MetalRuntime* rt = ONDREL_TRY(metal_runtime(device_));
  if (!ids_l.is_contiguous()) return Error::bt(Error(Error::NotContiguous{"gather"}));
  if (dim >= ids_l.rank()) panic("gather: dim " + std::to_string(dim) + " out of range");
  // The kernel reads the source densely with the index tensor's sizes
  // outside `dim`: any other source is copied into that form first.
  const auto& idims = ids_l.dims();
  // Equal ranks make `dim`, tested only against the indices' rank, valid for the source's dims
  // below.
  if (layout.rank() != idims.size()) return Error::bt(Error(Error::BinaryShapeMismatch{"gather", layout.shape(), ids_l.shape()}));
  std::vector<std::size_t> src_dims = idims;
  src_dims[dim] = layout.dims()[dim];
  for (std::size_t i = 0; i < idims.size(); ++i)
    if (i != dim && idims[i] > layout.dims()[i])
      return Error::bt(Error(Error::BinaryShapeMismatch{"gather", layout.shape(), ids_l.shape()}));
  ONDREL_TRY(view_inside(layout, count_, "gather"));
  ONDREL_TRY(view_inside(ids_l, ids.count(), "gather"));
  const std::size_t count = ids_l.shape().elem_count();
  ondrel_metal::SharedBuffer out = ONDREL_TRY(rt->new_buffer(count, dtype_));
  if (!gather_served(ids.dtype(), dtype_)) {
    return Error::bt(Error::msg(std::string("Metal gather ") + dtype_debug_name(ids.dtype()) + " " +
                                dtype_debug_name(dtype_) + " not implemented"));
  }
  ONDREL_TRY(check_indices(ids, ids_l, layout.dims()[dim], "gather"));
  // Keeping the source's strides and offset while shrinking its sizes selects the leading part of
  // each dim other than `dim`.
  Layout src_view(Shape(src_dims), layout.stride(), layout.start_offset());
  const MetalStorage* src = this;
  // Declared out here because `src` may point into it; the copy has to outlive the launch below.
  std::optional<MetalStorage> dense;
  std::size_t src_offset = layout.start_offset();
  // The source is read in place only if nothing was narrowed and it is already contiguous. A (4,
  // 6) source narrowed to (4, 6) qualifies, one narrowed to (3, 6) is copied.
  if (!(src_view.dims() == layout.dims() && layout.is_contiguous())) {
    dense.emplace(ONDREL_TRY(contiguous_copy(*this, src_view)));
    src = &*dense;
    // The copy starts at its own first element, so the original view's offset no longer applies.
    src_offset = 0;
  }
  Status s = with_encoder(*rt, [&](const LaunchContext& c) -> Status {
    return launched(ondrel_metal::call_gather(
        c, indexed_name("gather_", ids.dtype(), dtype_), src_dims, idims[dim], dim,
        ondrel_metal::BufferOffset{src->buffer().get(), uint64_t{src_offset} * size_in_bytes(dtype_)},
        operand(ids, ids_l), *out));
  });
  if (!s.ok()) return std::move(s).error();
  return MetalStorage(std::move(out), device_, count, dtype_);
}

// Writes into this storage in place instead of returning a new one. All checks come before the
// launch, so a rejected call leaves the destination unchanged.
Status MetalStorage::scatter_set(const Layout& layout, const MetalStorage& ids, const Layout& ids_l,
                                 const MetalStorage& src, const Layout& src_l, std::size_t dim) {
  const MetalRuntime* rt = ONDREL_TRY(metal_runtime(device_));
  if (!layout.is_contiguous() || !ids_l.is_contiguous() || !src_l.is_contiguous())
    return Error::bt(Error(Error::NotContiguous{"scatter"}));
  if (!scatter_served(ids.dtype(), dtype_)) {
    return Error(Error::Metal{MetalError(std::string("scatter ids should be u8/u32/i64, expected: U32, got: ") +
                                         dtype_debug_name(ids.dtype()))});
  }
  if (dim >= layout.rank()) panic("scatter: dim " + std::to_string(dim) + " out of range");
  // The kernel places values by the source's sizes outside `dim`: the
  // destination and the indices must agree with them.
  if (src.dtype() != dtype_) return Error::bt(Error(Error::BinaryDTypeMismatch{"scatter", dtype_, src.dtype()}));
  // The rank test must come first: the loop runs only while `fits` holds, which keeps it from
  // indexing past a shorter source shape. For a (4, 5) destination and dim 1, a (4, 2) source fits
  // and a (3, 2) source does not.
  bool fits = src_l.rank() == layout.rank() && ids_l.shape() == src_l.shape();
  for (std::size_t i = 0; fits && i < layout.rank(); ++i)
    if (i != dim && src_l.dims()[i] != layout.dims()[i]) fits = false;
  if (!fits) return Error::bt(Error(Error::BinaryShapeMismatch{"scatter", layout.shape(), src_l.shape()}));
  ONDREL_TRY(view_inside(layout, count_, "scatter"));
  ONDREL_TRY(view_inside(ids_l, ids.count(), "scatter"));
  ONDREL_TRY(view_inside(src_l, src.count(), "scatter"));
  // Indices are compared with the destination's size along `dim`, since they name places to write,
  // not to read.
  ONDREL_TRY(check_indices(ids, ids_l, layout.dims()[dim], "scatter"));
  return with_encoder(*rt, [&](const LaunchContext& c) -> Status {
    return launched(ondrel_metal::call_scatter(c, indexed_name("s_", ids.dtype(), dtype_), src_l.dims(),
                                               layout.dims(), dim, operand(src, src_l), operand(ids, ids_l),
                                               operand(*this, layout)));
  });
}

}  // namespace ondrel
