// CPU storage: allocation, constant fill and element-type conversion.
#include "ondrel/cpu_backend/cpu_storage.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "cpu_backend/cast_kernels.hpp"
#include "cpu_backend/view_runs.hpp"
#include "ondrel/panic.hpp"

namespace ondrel {

namespace {

// Builds, fills and converts CPU storages held as a variant whose alternative index equals the
// numeric dtype. Allocation steps through the alternatives at compile time until the index
// matches, while fill and conversion visit the active one. Both of those first reduce the layout
// to runs with cpu::runs_of, whose starts count from the storage's base. Unsupported dtypes come
// back as errors, whereas a view past the end or an unknown dtype panics.
template <std::size_t I = 0>
CpuStorage::Variant make_variant(DType dtype, std::size_t n, bool zero) {
  // Ends the recursion before variant_alternative_t would be asked for an index past the last
  // alternative.
  if constexpr (I == kDTypeCount) {
    panic("unknown dtype");
  } else {
    if (static_cast<std::size_t>(dtype) != I) return make_variant<I + 1>(dtype, n, zero);
    using V = std::variant_alternative_t<I, CpuStorage::Variant>;
    V v{};
    // Typed alternatives resize by element; the others wrap raw `bytes`, so there n counts bytes.
    if constexpr (requires { v.resize(n); }) {
      using T = typename V::value_type;
      if (zero) v.resize(n, T{});
      else v.resize(n);
    } else {
      if (zero) v.bytes.resize(n, 0);
      else v.bytes.resize(n);
    }
    return CpuStorage::Variant(std::in_place_index<I>, std::move(v));
  }
}

}  // namespace

CpuStorage CpuStorage::opaque(DType dtype, HostVec<uint8_t> bytes) {
  switch (dtype) {
    case DType::F6E2M3: return CpuStorage(Variant(OpaqueBytes<DType::F6E2M3>{std::move(bytes)}));
    case DType::F6E3M2: return CpuStorage(Variant(OpaqueBytes<DType::F6E3M2>{std::move(bytes)}));
    case DType::F4: return CpuStorage(Variant(OpaqueBytes<DType::F4>{std::move(bytes)}));
    case DType::F8E8M0: return CpuStorage(Variant(OpaqueBytes<DType::F8E8M0>{std::move(bytes)}));
    default: panic(std::string("not a storage-only dtype: ") + dtype_debug_name(dtype));
  }
}

// Elements for typed alternatives, but bytes for the opaque ones.
std::size_t CpuStorage::len() const {
  return std::visit(
      [](const auto& v) -> std::size_t {
        if constexpr (requires { v.size(); }) return v.size();
        else return v.bytes.size();
      },
      v_);
}

Result<CpuStorage> CpuDevice::zeros_impl(const Shape& shape, DType dtype) const {
  if (!is_computable(dtype)) return Error::bt(Error(Error::DTypeNotSupported{dtype, "zeros"}));
  return CpuStorage(make_variant(dtype, shape.elem_count(), true));
}

Result<CpuStorage> CpuDevice::alloc_uninit(const Shape& shape, DType dtype) const {
  if (!is_computable(dtype)) return Error::bt(Error(Error::DTypeNotSupported{dtype, "alloc_uninit"}));
  return CpuStorage(make_variant(dtype, shape.elem_count(), false));
}

namespace {

[[noreturn]] void fill_out_of_range(std::size_t end, std::size_t len) {
  panic("const_set: view reaches element " + std::to_string(end) + " of a storage of " + std::to_string(len));
}

// Bounds are checked run by run, so a panic on a later run leaves the earlier ones already
// written.
template <class T>
void fill_view(T* data, std::size_t len, const Layout& layout, T value) {
  auto fill_run = [&](std::size_t start, std::size_t n) {
    // An empty run returns before the bounds check, so its start may lie anywhere.
    if (n == 0) return;
    // Compared in two steps because start + n could wrap. With len 10, start 8 and n 3, 3 > 10 - 8
    // panics and reports element 11.
    if (start > len || n > len - start) fill_out_of_range(start + n, len);
    if constexpr (sizeof(T) == 1) std::memset(static_cast<void*>(data + start), std::bit_cast<uint8_t>(value), n);
    else std::fill_n(data + start, n, value);
  };
  const cast::CastView runs = cpu::runs_of(layout);
  // Scattered single elements take a plain store each, with the bounds check reduced to one
  // comparison.
  if (runs.block_len == 1 && runs.form != cast::CastView::Form::Single) {
    cpu::for_each_run(runs, [&](std::size_t o, std::size_t) {
      if (o >= len) fill_out_of_range(o + 1, len);
      data[o] = value;
    });
  } else {
    cpu::for_each_run(runs, fill_run);
  }
}

}  // namespace

Status CpuStorage::const_set(const Scalar& value, const Layout& layout) {
  if (!is_computable(dtype())) {
    return Error::bt(Error::msg(std::string("const_set not supported for dummy type ") + dtype_debug_name(dtype())));
  }
  // This equality is what makes dereferencing get_if<T>() in the visit below valid.
  if (value.dtype() != dtype()) {
    return Error::bt(Error::msg(std::string("const_set dtype mismatch, expected ") + dtype_debug_name(dtype()) +
                                " but got " + value.debug()));
  }
  std::visit(
      [&](auto& v) {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (requires { v.data(); }) {
          using T = typename V::value_type;
          fill_view<T>(v.data(), v.size(), layout, *value.get_if<T>());
        }
      },
      v_);
  return {};
}

Result<CpuStorage> CpuStorage::to_dtype(const Layout& layout, DType target) const {
  // When source and target are both unsupported, this test is passed over and the next one reports
  // the target.
  if (!is_computable(dtype()) && is_computable(target)) {
    return Error::bt(Error(Error::DTypeNotSupported{dtype(), "to_dtype"}));
  }
  if (!is_computable(target)) return Error::bt(Error(Error::DTypeNotSupported{target, "to_dtype"}));
  const cast::CastFn kernel = cast::cast_kernel(static_cast<int>(dtype()), static_cast<int>(target));
  if (kernel == nullptr) panic("no conversion kernel");

  const cast::CastView view = cpu::runs_of(layout);
  // Sized by the view, not the source: a view of 6 elements in a storage of 24 gives 6. The buffer
  // is not zeroed, so the kernel has to write every element.
  Variant out = make_variant(target, view.total, false);
  void* dst = std::visit(
      [](auto& v) -> void* {
        if constexpr (requires { v.data(); }) return v.data();
        else return v.bytes.data();
      },
      out);
  const void* src = std::visit(
      [](const auto& v) -> const void* {
        if constexpr (requires { v.data(); }) return v.data();
        else return v.bytes.data();
      },
      v_);
  // src is the storage's base and len() its whole length; the view carries the offsets.
  kernel(src, len(), view, dst);
  return CpuStorage(std::move(out));
}

}  // namespace ondrel
