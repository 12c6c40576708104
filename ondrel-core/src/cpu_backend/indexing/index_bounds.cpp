// The first index value outside its dimension.
#include "ondrel/cpu_backend/indexing/index_bounds.hpp"

#include <span>

#include "tensor_elements.hpp"

namespace ondrel::cpu {
namespace {

// Yields the offending value, not its position. Negative values count as outside and do not wrap
// around from the end.
template <class I>
std::optional<int64_t> first_outside_in(std::span<const I> values, uint64_t size) {
  for (const I v : values)
    if (v < 0 || static_cast<uint64_t>(v) >= size) return static_cast<int64_t>(v);
  return std::nullopt;
}

}  // namespace

// An error means the values could not be converted or read; success with an empty optional means
// none is outside.
Result<std::optional<int64_t>> first_index_outside(const Tensor& idx, uint64_t size) {
  if (idx.elem_count() == 0) return std::optional<int64_t>{};
  Tensor c = idx;
  // I32 and I64 are scanned in their own type, and other types are converted to I64 first.
  if (c.dtype() != DType::I64 && c.dtype() != DType::I32) c = ONDREL_TRY(c.to_dtype(DType::I64));
  c = ONDREL_TRY(detail::host_contiguous(c));
  if (c.dtype() == DType::I32)
    return detail::with_elements<int32_t>(c, [&](std::span<const int32_t> v) { return first_outside_in(v, size); });
  return detail::with_elements<int64_t>(c, [&](std::span<const int64_t> v) { return first_outside_in(v, size); });
}

}  // namespace ondrel::cpu
