// Element-wise Metal storage operations: one kernel launch each, choosing
// the kernel by element type and layout.
#include <algorithm>

#include "metal_launch.hpp"

namespace ondrel {

namespace {

using ondrel_metal::LaunchContext;

// unary and powf accept exactly these types; affine, where_cond, to_dtype and const_set add others
// to them.
bool is_float16_or_32(DType dt) { return dt == DType::BF16 || dt == DType::F16 || dt == DType::F32; }

// The caller supplies the whole message, which is why where_cond can also use this for value types
// that differ.
Error not_implemented(const std::string& text) { return Error::bt(Error::msg(text)); }

// Every dim 1, no strides, or every stride 0: one element read everywhere.
bool is_scalar_layout(const Layout& l) {
  // all_of holds on an empty range, so a layout without dimensions passes at the first test. Shape
  // (4, 3) passes with strides (0, 0) but not with (0, 1), which still walks along the rows.
  const auto& dims = l.dims();
  const auto& st = l.stride();
  return std::all_of(dims.begin(), dims.end(), [](std::size_t d) { return d == 1; }) || st.empty() ||
         std::all_of(st.begin(), st.end(), [](std::size_t s) { return s == 0; });
}

// binary stores the results of these six as U8, so its output buffer is sized by that type and not
// by the operands'.
bool is_comparison(std::string_view stem) {
  return stem == "eq" || stem == "ne" || stem == "le" || stem == "lt" || stem == "ge" || stem == "gt";
}

}  // namespace

Result<MetalStorage> MetalStorage::unary(std::string_view name, const Layout& layout) const {
  const MetalRuntime* rt = ONDREL_TRY(metal_runtime(device_));
  std::size_t count = layout.shape().elem_count();
  bool contiguous = layout.is_contiguous();
  // sign and recip have contiguous kernels only: a strided operand is
  // packed first.
  if (!contiguous && is_float16_or_32(dtype_) && (name == "sign" || name == "recip")) {
    // The recursive call gets a contiguous layout, so it cannot enter this branch again.
    // Unsupported types skip the branch and reach the error below without paying for a copy.
    MetalStorage packed = ONDREL_TRY(contiguous_copy(*this, layout));
    return packed.unary(name, Layout::contiguous(layout.shape()));
  }
  ondrel_metal::SharedBuffer out = ONDREL_TRY(rt->new_buffer(count, dtype_));
  // This prefixed stem appears in the error text alone; the kernel names are built from `name`.
  std::string stem = "u" + std::string(name);
  Status s = with_encoder(*rt, [&](const LaunchContext& c) -> Status {
    bool served = is_float16_or_32(dtype_);
    bool strided_ok = name != "sign" && name != "recip";
    if (!served || (!contiguous && !strided_ok)) {
      return not_implemented(std::string("Metal ") + (contiguous ? "contiguous" : "strided") + " unary " + stem + " " +
                             dtype_debug_name(dtype_) + " not implemented");
    }
    // A dense operand needs just an element count and a starting offset. A strided one needs the
    // dims and strides to find each element.
    if (contiguous) {
      return launched(ondrel_metal::call_unary_contiguous(c, kernel_name(name, dtype_, false), size_in_bytes(dtype_),
                                                          count, operand(*this, layout), *out));
    }
    return launched(ondrel_metal::call_unary_strided(c, kernel_name(name, dtype_, true), layout.dims(),
                                                     operand(*this, layout), layout.stride(),
                                                     ondrel_metal::BufferOffset{out.get(), 0}));
  });
  if (!s.ok()) return std::move(s).error();
  // No output strides were passed to either launch: the result holds `count` elements from the
  // start of its own buffer, independent of the input's layout.
  return MetalStorage(std::move(out), device_, count, dtype_);
}

// The output keeps the input's element type, integers included, and has one element for each
// element of the view, so a broadcast dimension is written out in full.
Result<MetalStorage> MetalStorage::affine(const Layout& layout, double mul, double add) const {
  const MetalRuntime* rt = ONDREL_TRY(metal_runtime(device_));
  std::size_t count = layout.shape().elem_count();
  ondrel_metal::SharedBuffer out = ONDREL_TRY(rt->new_buffer(count, dtype_));
  bool contiguous = layout.is_contiguous();
  Status s = with_encoder(*rt, [&](const LaunchContext& c) -> Status {
    bool served = is_float16_or_32(dtype_) || dtype_ == DType::U8 || dtype_ == DType::U32 || dtype_ == DType::I64;
    if (!served) {
      return not_implemented(std::string("Metal ") + (contiguous ? "contiguous" : "strided") + " affine " +
                             dtype_debug_name(dtype_) + " not implemented");
    }
    // Both constants are narrowed to float whatever the storage type, so large integers lose
    // precision: 16777217 becomes 16777216 before it reaches an I64 or U32 kernel.
    float m = static_cast<float>(mul), a = static_cast<float>(add);
    if (contiguous) {
      return launched(ondrel_metal::call_affine(c, kernel_name("affine", dtype_, false), size_in_bytes(dtype_), count,
                                                operand(*this, layout), *out, m, a));
    }
    return launched(ondrel_metal::call_affine_strided(c, kernel_name("affine", dtype_, true), layout.dims(),
                                                      operand(*this, layout), layout.stride(), *out, m, a));
  });
  if (!s.ok()) return std::move(s).error();
  return MetalStorage(std::move(out), device_, count, dtype_);
}

// Follows the same course as affine, with a shorter list of types: integer storages are refused.
Result<MetalStorage> MetalStorage::powf(const Layout& layout, double e) const {
  const MetalRuntime* rt = ONDREL_TRY(metal_runtime(device_));
  std::size_t count = layout.shape().elem_count();
  ondrel_metal::SharedBuffer out = ONDREL_TRY(rt->new_buffer(count, dtype_));
  bool contiguous = layout.is_contiguous();
  Status s = with_encoder(*rt, [&](const LaunchContext& c) -> Status {
    if (!is_float16_or_32(dtype_)) {
      return not_implemented(std::string("Metal ") + (contiguous ? "contiguous" : "strided") + " powf " +
                             dtype_debug_name(dtype_) + " not implemented");
    }
    float ex = static_cast<float>(e);
    if (contiguous) {
      // The elu launcher is reused because it passes one extra float beside the operand; the
      // kernel name is what selects powf. The strided branch does the same.
      return launched(ondrel_metal::call_elu(c, kernel_name("powf", dtype_, false), size_in_bytes(dtype_), count,
                                             operand(*this, layout), *out, ex));
    }
    return launched(ondrel_metal::call_elu_strided(c, kernel_name("powf", dtype_, true), layout.dims(),
                                                   operand(*this, layout), layout.stride(), *out, ex));
  });
  if (!s.ok()) return std::move(s).error();
  return MetalStorage(std::move(out), device_, count, dtype_);
}

// Each operand is classed as scalar, contiguous or strided, and the pair selects one of nine
// kernel suffixes. The dims and the output size come from lhs_l, so rhs_l must describe the same
// shape, with broadcasting already expressed as zero strides.
Result<MetalStorage> MetalStorage::binary(const char* stem, const MetalStorage& rhs, const Layout& lhs_l,
                                          const Layout& rhs_l) const {
  const MetalRuntime* rt = ONDREL_TRY(metal_runtime(device_));
  std::size_t count = lhs_l.shape().elem_count();
  // The encoder is taken before the output is allocated, and its guard is held until the method
  // returns. The operations using with_encoder hold it for the launch alone.
  ondrel_metal::CommandsGuard guard = ONDREL_TRY(rt->command_encoder());
  DType out_dtype = is_comparison(stem) ? DType::U8 : dtype_;
  // Scalar is tested first and excluded from the contiguous flags below, because a layout such as
  // (1, 1) satisfies both tests and must fall into one class.
  bool ls = is_scalar_layout(lhs_l), rs = is_scalar_layout(rhs_l);
  bool lc = !ls && lhs_l.is_contiguous(), rc = !rs && rhs_l.is_contiguous();
  // A contiguous (4, 3) left operand gives _cs with right strides (0, 0) and _rstrided with right
  // strides (0, 1). The empty suffix means that both operands are contiguous.
  const char* suffix = ls   ? (rs ? "_scalar" : rc ? "_sc" : "_rss")
                       : lc ? (rs ? "_cs" : rc ? "" : "_rstrided")
                            : (rs ? "_lss" : rc ? "_lstrided" : "_strided");
  // The type in the name is the left operand's, also for comparisons, whose output type differs.
  std::string name = std::string(stem) + "_" + as_str(dtype_) + suffix;
  ondrel_metal::SharedBuffer out = ONDREL_TRY(rt->new_buffer(count, out_dtype));
  ondrel_metal::LaunchContext c{rt->device(), guard, rt->kernels()};
  // An element count is enough when both sides are dense. The other eight combinations, scalars
  // included, go to the strided launcher with the shared dims and the strides of both operands.
  Status s = *suffix == '\0'
                 ? launched(ondrel_metal::call_binary_contiguous(c, name, size_in_bytes(dtype_), count,
                                                                 operand(*this, lhs_l), operand(rhs, rhs_l), *out))
                 : launched(ondrel_metal::call_binary_strided(c, name, size_in_bytes(dtype_), lhs_l.dims(),
                                                              operand(*this, lhs_l), lhs_l.stride(),
                                                              operand(rhs, rhs_l), rhs_l.stride(), *out));
  if (!s.ok()) return std::move(s).error();
  return MetalStorage(std::move(out), device_, count, out_dtype);
}

// This storage is the condition, and the output takes the type of the values. The dims are passed
// once, from true_l, so the three layouts must describe the same shape and differ just in strides
// and offset.
Result<MetalStorage> MetalStorage::where_cond(const Layout& layout, const MetalStorage& on_true, const Layout& true_l,
                                              const MetalStorage& on_false, const Layout& false_l) const {
  const MetalRuntime* rt = ONDREL_TRY(metal_runtime(device_));
  std::size_t count = true_l.shape().elem_count();
  DType vt = on_true.dtype();
  ondrel_metal::SharedBuffer out = ONDREL_TRY(rt->new_buffer(count, vt));
  Status s = with_encoder(*rt, [&](const LaunchContext& c) -> Status {
    // A single value type goes into the kernel name and the output, so both branches must share
    // it.
    if (vt != on_false.dtype()) {
      return not_implemented(std::string("Invalid where: different dtypes for values ") + dtype_debug_name(vt) +
                             " != " + dtype_debug_name(on_false.dtype()));
    }
    // The supported pairs are uneven: F32 values work with a U8 or U32 condition, while an I64
    // condition works with I8 values alone. Adding a pair here requires a kernel of the matching
    // name.
    bool served = (dtype_ == DType::U8 && (vt == DType::U8 || vt == DType::U32 || vt == DType::I8 ||
                                          vt == DType::I64 || is_float16_or_32(vt))) ||
                  (dtype_ == DType::U32 && (vt == DType::I8 || vt == DType::F32)) ||
                  (dtype_ == DType::I64 && vt == DType::I8);
    if (!served) {
      return not_implemented(std::string("Metal where_cond ") + dtype_debug_name(dtype_) + " " +
                             dtype_debug_name(vt) + " not implemented");
    }
    std::string name = std::string("where_") + as_str(dtype_) + "_" + as_str(vt);
    // Each operand carries its own contiguity flag, so one strided input does not require the
    // other two to be described as strided.
    auto op = [](const MetalStorage& st, const Layout& l) {
      return ondrel_metal::WhereOperand{operand(st, l), l.stride(), l.is_contiguous()};
    };
    return launched(ondrel_metal::call_where_cond(c, name, size_in_bytes(vt), true_l.dims(), op(*this, layout),
                                                  op(on_true, true_l), op(on_false, false_l), *out));
  });
  if (!s.ok()) return std::move(s).error();
  return MetalStorage(std::move(out), device_, count, vt);
}

Result<MetalStorage> MetalStorage::to_dtype(const Layout& layout, DType dtype) const {
  const MetalRuntime* rt = ONDREL_TRY(metal_runtime(device_));
  std::size_t count = layout.shape().elem_count();
  // The output is sized by the target type: 6 elements cast from U8 to F32 go from 6 bytes to 24.
  ondrel_metal::SharedBuffer out = ONDREL_TRY(rt->new_buffer(count, dtype));
  bool contiguous = layout.is_contiguous();
  auto cast_type = [](DType d) {
    return d == DType::U8 || d == DType::U32 || d == DType::I8 || d == DType::I64 || is_float16_or_32(d);
  };
  Status s = with_encoder(*rt, [&](const LaunchContext& c) -> Status {
    // Casting to the type already held is an error, not a copy, so callers must deal with that
    // case themselves.
    if (dtype_ == dtype || !cast_type(dtype_) || !cast_type(dtype)) {
      return not_implemented(std::string("Metal ") + (contiguous ? "contiguous" : "strided") + " to_dtype " +
                             dtype_debug_name(dtype_) + " " + dtype_debug_name(dtype) + " not implemented");
    }
    std::string name = std::string("cast_") + as_str(dtype_) + "_" + as_str(dtype) + (contiguous ? "" : "_strided");
    if (contiguous) {
      // The element size passed here is the source's, although the output may have another width.
      return launched(ondrel_metal::call_cast_contiguous(c, name, size_in_bytes(dtype_), count,
                                                         operand(*this, layout), *out));
    }
    return launched(
        ondrel_metal::call_cast_strided(c, name, layout.dims(), operand(*this, layout), layout.stride(), *out));
  });
  if (!s.ok()) return std::move(s).error();
  return MetalStorage(std::move(out), device_, count, dtype);
}

// Writes into this storage's own buffer, touching the elements the layout reaches; no new storage
// is made. The other operations in this group leave their operands unchanged and return a new one.
Status MetalStorage::const_set(const Scalar& value, const Layout& layout) {
  const MetalRuntime* rt = ONDREL_TRY(metal_runtime(device_));
  // F64 is listed so that a matching F64 value passes this test and gets its own message inside
  // the launch, not one about mismatched types.
  bool fill_type = dtype_ == DType::U8 || dtype_ == DType::U32 || dtype_ == DType::I8 || dtype_ == DType::I64 ||
                   dtype_ == DType::F64 || is_float16_or_32(dtype_);
  // The value is never converted, because its raw bytes are handed to the kernel; it must already
  // have the storage's type.
  if (value.dtype() != dtype_ || !fill_type) {
    return Error::bt(Error::msg(std::string("dtype mismatch, expected ") + dtype_debug_name(dtype_) + ", got " +
                                value.debug()));
  }
  return with_encoder(*rt, [&](const LaunchContext& c) -> Status {
    if (dtype_ == DType::F64) return Error::bt(Error::msg("unsupported const-set f64"));
    // The visit gives v its concrete host type, so sizeof v is the element's width, 4 bytes for an
    // F32 value. The pointer refers to the caller's scalar, which outlives the launch call.
    return std::visit(
        [&](const auto& v) -> Status {
          // Here operand() names the destination, so the fill begins at the layout's start offset
          // and leaves earlier elements alone.
          ondrel_metal::BufferOffset dst = operand(*this, layout);
          if (layout.is_contiguous()) {
            return launched(ondrel_metal::call_const_set_contiguous(c, kernel_name("const_set", dtype_, false),
                                                                    size_in_bytes(dtype_),
                                                                    layout.shape().elem_count(), &v, sizeof v, dst));
          }
          return launched(ondrel_metal::call_const_set_strided(c, kernel_name("const_set", dtype_, true),
                                                               layout.dims(), &v, sizeof v, layout.stride(), dst));
        },
        value.value());
  });
}

}  // namespace ondrel
