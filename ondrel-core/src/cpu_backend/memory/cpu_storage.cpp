// CPU storage: allocation, constant fill and element-type conversion.
#include "ondrel/cpu_backend/memory/cpu_storage.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "cpu_backend/casts/cast_kernels.hpp"
#include "cpu_backend/view_runs.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "ondrel/panic.hpp"

namespace ondrel {

namespace {

template <std::size_t I = 0>
CpuStorage::Variant make_variant(DType dtype, std::size_t n, bool zero) {
  if constexpr (I == kDTypeCount) {
    panic("unknown dtype");
  } else {
    if (static_cast<std::size_t>(dtype) != I) return make_variant<I + 1>(dtype, n, zero);
    using V = std::variant_alternative_t<I, CpuStorage::Variant>;
    V v{};
    // Alternatives with their own resize are typed vectors and n counts elements. The others wrap
    // a byte vector, and there n counts bytes.
    if constexpr (requires { v.resize(n); }) {
      using T = typename V::value_type;
      v.resize(n);
      // Zeroed on the worker pool when large (the first touch of the pages
      // is most of the cost).
      if (zero) {
        T* d = v.data();
        cpu::parallel_chunks(n, [d](std::size_t b, std::size_t e) { std::fill(d + b, d + e, T{}); }, cpu::kGrainCopy);
      }
    } else {
      if (zero) v.bytes.resize(n, 0);
      else v.bytes.resize(n);
    }
    return CpuStorage::Variant(std::in_place_index<I>, std::move(v));
  }
}

// A shape whose element count does not fit in a size_t has no storage to
// allocate; nor has one whose bytes pass what a host vector can address.
Status check_elem_count(const Shape& shape, DType dtype, std::string_view op) {
  std::size_t n = 1;
  bool overflow = false, empty = false;
  for (std::size_t d : shape.dims()) {
    // A zero dimension makes the whole shape empty, so [2^40, 2^40, 0] is accepted even though its
    // first two sizes overflow.
    empty = empty || d == 0;
    // The multiplication stands before the || so that it runs for each dimension, and an overflow
    // once seen stays set.
    overflow = __builtin_mul_overflow(n, d, &n) || overflow;
  }
  if (empty) return {};
  if (overflow)
    return Error::bt(Error::msg(std::string(op) + ": the element count of shape " + shape.debug() + " overflows"));
  std::size_t bytes;
  // The element count can fit while the bytes do not: 2^61 floats are 2^63 bytes, one more than a
  // 64-bit PTRDIFF_MAX.
  if (__builtin_mul_overflow(n, size_in_bytes(dtype), &bytes) || bytes > static_cast<std::size_t>(PTRDIFF_MAX)) {
    std::string sizes;
    for (std::size_t d : shape.dims()) sizes += (sizes.empty() ? "" : ", ") + std::to_string(d);
    return Error::bt(Error::msg("Storage size calculation overflowed with sizes=[" + sizes + "]"));
  }
  return {};
}

// make_variant, with a heap that has no block of that size reported as the
// allocator's error (nothing else is caught).
Result<CpuStorage::Variant> allocate(DType dtype, std::size_t n, bool zero) {
  try {
    return make_variant(dtype, n, zero);
  } catch (const std::bad_alloc&) {
    // This product cannot wrap, because both callers run check_elem_count on the shape first.
    return Error::bt(Error::msg("DefaultCPUAllocator: can't allocate memory: you tried to allocate " +
                                std::to_string(n * size_in_bytes(dtype)) + " bytes"));
  }
}

}  // namespace

// Takes over the bytes as they are; the dtype only picks the wrapper type. A dtype other than
// these four panics.
CpuStorage CpuStorage::opaque(DType dtype, HostVec<uint8_t> bytes) {
  switch (dtype) {
    case DType::F6E2M3: return CpuStorage(Variant(OpaqueBytes<DType::F6E2M3>{std::move(bytes)}));
    case DType::F6E3M2: return CpuStorage(Variant(OpaqueBytes<DType::F6E3M2>{std::move(bytes)}));
    case DType::F4: return CpuStorage(Variant(OpaqueBytes<DType::F4>{std::move(bytes)}));
    case DType::F8E8M0: return CpuStorage(Variant(OpaqueBytes<DType::F8E8M0>{std::move(bytes)}));
    default: panic(std::string("not a storage-only dtype: ") + dtype_debug_name(dtype));
  }
}

// Counts elements for typed vectors but bytes for the opaque alternatives.
std::size_t CpuStorage::len() const {
  return std::visit(
      [](const auto& v) -> std::size_t {
        if constexpr (requires { v.size(); }) return v.size();
        else return v.bytes.size();
      },
      v_);
}

// The count is checked before elem_count() is used as a size, so an overflowing shape ends as an
// error and not as a small allocation.
Result<CpuStorage> CpuDevice::zeros_impl(const Shape& shape, DType dtype) const {
  if (!is_computable(dtype)) return Error::bt(Error(Error::DTypeNotSupported{dtype, "zeros"}));
  ONDREL_TRY(check_elem_count(shape, dtype, "zeros"));
  return CpuStorage(ONDREL_TRY(allocate(dtype, shape.elem_count(), true)));
}

// Same checks as zeros_impl but without the fill, so the caller has to write each element before
// reading it.
Result<CpuStorage> CpuDevice::alloc_uninit(const Shape& shape, DType dtype) const {
  if (!is_computable(dtype)) return Error::bt(Error(Error::DTypeNotSupported{dtype, "alloc_uninit"}));
  ONDREL_TRY(check_elem_count(shape, dtype, "alloc_uninit"));
  return CpuStorage(ONDREL_TRY(allocate(dtype, shape.elem_count(), false)));
}

namespace {

[[noreturn]] void fill_out_of_range(std::size_t end, std::size_t len) {
  panic("const_set: view reaches element " + std::to_string(end) + " of a storage of " + std::to_string(len));
}

// Whether every byte of the value is the same one (0, -1, ...): such a fill is a memset.
template <class T>
bool bytewise_repeating(const T& value) {
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  // A one-byte type skips this loop and qualifies for any value. The float -0.0 does not, as its
  // sign bit sets one byte to 0x80, so it goes through the element fill and keeps its sign.
  for (std::size_t i = 1; i < sizeof(T); ++i)
    if (bytes[i] != bytes[0]) return false;
  return true;
}

// Writes the value over the elements a layout selects, after reducing the layout to runs. A single
// run is split into chunks and rows of longer blocks are shared out, both on the worker pool; the
// remaining forms are walked in order on the calling thread.
template <class T>
void fill_view(T* data, std::size_t len, const Layout& layout, T value) {
  // No elements: nothing to write (the runs of an empty layout may count
  // rows of a size-0 dimension's neighbours).
  if (layout.shape().elem_count() == 0) return;
  const bool as_bytes = bytewise_repeating(value);
  unsigned char byte = 0;
  std::memcpy(&byte, &value, 1);
  auto fill_run = [&](std::size_t start, std::size_t n) {
    if (n == 0) return;
    // Comparing n with len - start avoids a sum that could wrap, and the first test keeps the
    // subtraction from going below zero. With len 10 and start 8, a run of 3 is refused because
    // only 2 elements remain.
    if (start > len || n > len - start) fill_out_of_range(start + n, len);
    if (as_bytes) std::memset(static_cast<void*>(data + start), byte, n * sizeof(T));
    else std::fill_n(data + start, n, value);
  };
  const cast::CastView runs = cpu::runs_of(layout);
  if (runs.form == cast::CastView::Form::Single) {
    if (runs.len == 0) return;
    // The whole run is checked before it is split, so a view that reaches too far panics before
    // any chunk is written.
    if (runs.start > len || runs.len > len - runs.start) fill_out_of_range(runs.start + runs.len, len);
    cpu::parallel_chunks(
        runs.len, [&](std::size_t b, std::size_t e) { fill_run(runs.start + b, e - b); }, cpu::kGrainCopy);
    return;
  }
  if (runs.form == cast::CastView::Form::Rows && runs.block_len > 1) {
    if (runs.count == 0) return;
    // Strides are unsigned, so the last row reaches furthest. Start 2, three rows, stride 10 and
    // blocks of 4 put it at 22, and the storage needs 26 elements.
    const std::size_t last = runs.start + (runs.count - 1) * runs.block_stride;
    if (last > len || runs.block_len > len - last) fill_out_of_range(last + runs.block_len, len);
    cpu::parallel_rows(runs.count, runs.block_len, [&](std::size_t first, std::size_t end) {
      for (std::size_t r = first; r < end; ++r) fill_run(runs.start + r * runs.block_stride, runs.block_len);
    });
    return;
  }
  // Single elements are stored directly, without a memset or fill call for each. The bound is
  // tested as the walk goes, so elements before an offending one are already written.
  if (runs.block_len == 1) {
    cpu::for_each_run(runs, [&](std::size_t o, std::size_t) {
      if (o >= len) fill_out_of_range(o + 1, len);
      data[o] = value;
    });
  } else {
    cpu::for_each_run(runs, fill_run);
  }
}

}  // namespace

// The scalar must already have the storage's dtype; it is not converted. That match is also what
// makes the get_if result below valid to dereference.
Status CpuStorage::const_set(const Scalar& value, const Layout& layout) {
  if (!is_computable(dtype())) {
    return Error::bt(Error::msg(std::string("const_set not supported for dummy type ") + dtype_debug_name(dtype())));
  }
  if (value.dtype() != dtype()) {
    return Error::bt(Error::msg(std::string("const_set dtype mismatch, expected ") + dtype_debug_name(dtype()) +
                                " but got " + value.debug()));
  }
  std::visit(
      [&](auto& v) {
        using V = std::remove_cvref_t<decltype(v)>;
        // The opaque alternatives have no data(), and this test keeps the visitor compiling for
        // them.
        if constexpr (requires { v.data(); }) {
          using T = typename V::value_type;
          fill_view<T>(v.data(), v.size(), layout, *value.get_if<T>());
        }
      },
      v_);
  return {};
}

// Converts the elements a layout selects into new, densely packed storage of the target dtype. The
// view's gaps are dropped, so the result has view.total elements whatever the size of the source.
Result<CpuStorage> CpuStorage::to_dtype(const Layout& layout, DType target) const {
  if (!is_computable(dtype()) && is_computable(target)) {
    return Error::bt(Error(Error::DTypeNotSupported{dtype(), "to_dtype"}));
  }
  if (!is_computable(target)) return Error::bt(Error(Error::DTypeNotSupported{target, "to_dtype"}));
  const cast::CastFn kernel = cast::cast_kernel(static_cast<int>(dtype()), static_cast<int>(target));
  if (kernel == nullptr) panic("no conversion kernel");

  const cast::CastView view = cpu::runs_of(layout);
  // Left unzeroed because the kernels below fill the whole result.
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
  // Large conversions run on the worker pool, each chunk of the result from
  // the matching part of the view (every element converts on its own).
  const std::size_t width = size_in_bytes(target);
  auto* out_bytes = static_cast<std::byte*>(dst);
  const std::size_t src_len = len();
  if (view.form == cast::CastView::Form::Single) {
    cpu::parallel_chunks(view.len, [&](std::size_t b, std::size_t e) {
      // Each chunk gets its own copy of the view, with start, len and total narrowed together. A
      // chunk starting at element 1000 reads from view.start + 1000 and, for a 4-byte target,
      // writes from byte 4000.
      cast::CastView part = view;
      part.start = view.start + b;
      part.len = e - b;
      part.total = e - b;
      kernel(src, src_len, part, out_bytes + b * width);
    }, cpu::kGrainCopy);
  } else if (view.form == cast::CastView::Form::Rows) {
    cpu::parallel_rows(view.count, view.block_len, [&](std::size_t first, std::size_t end) {
      cast::CastView part = view;
      // The source advances by the block stride but the packed output by the block length. With
      // blocks of 4, stride 10 and first = 3, reading starts 30 elements in and writing at element
      // 12.
      part.start = view.start + first * view.block_stride;
      part.count = end - first;
      part.total = (end - first) * view.block_len;
      kernel(src, src_len, part, out_bytes + first * view.block_len * width);
    });
  } else {
    // Views of any other form are converted by one kernel call on the calling thread.
    kernel(src, src_len, view, dst);
  }
  return CpuStorage(std::move(out));
}

}  // namespace ondrel
