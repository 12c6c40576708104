// The positions of repeat-interleaving.
#include "ondrel/cpu_backend/indexing/repeat_positions.hpp"

#include <algorithm>
#include <span>

#include "tensor_elements.hpp"

namespace ondrel::cpu {
namespace {

// The counts on the CPU, contiguous, as I64 or I32 (other types converted).
Result<Tensor> readable_counts(const Tensor& counts) {
  Tensor c = counts;
  if (c.dtype() != DType::I64 && c.dtype() != DType::I32) c = ONDREL_TRY(c.to_dtype(DType::I64));
  return detail::host_contiguous(c);
}

// A negative count gives nullopt, which callers can tell apart from the error of a failed read. No
// counts at all give 0.
template <class I>
std::optional<uint64_t> sum_of_counts(std::span<const I> v) {
  uint64_t total = 0;
  for (const I k : v) {
    if (k < 0) return std::nullopt;
    total += static_cast<uint64_t>(k);
  }
  return total;
}

// Writes each index i as many times as its count says: counts {2, 0, 3} with total 5 give {0, 0,
// 2, 2, 2}. The counts must match the total exactly.
template <class I>
Result<HostVec<int64_t>> fill_repeat_positions(std::span<const I> v, uint64_t total) {
  HostVec<int64_t> out(static_cast<std::size_t>(total));
  std::size_t at = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const uint64_t k = static_cast<uint64_t>(v[i]);
    // at never exceeds total, so the subtraction cannot wrap, and a count too large for the room
    // left is refused before the fill could pass the end of out.
    if (v[i] < 0 || k > total - at) return Error::msg("repeat_positions: the counts do not sum to the total");
    std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(at), k, static_cast<int64_t>(i));
    at += k;
  }
  // Catches counts that sum to less than total, which would leave the tail of out without
  // positions.
  if (at != total) return Error::msg("repeat_positions: the counts do not sum to the total");
  return out;
}

}  // namespace

Result<std::optional<uint64_t>> repeat_total(const Tensor& counts) {
  const Tensor c = ONDREL_TRY(readable_counts(counts));
  if (c.dtype() == DType::I32)
    return detail::with_elements<int32_t>(c, [](std::span<const int32_t> v) { return sum_of_counts(v); });
  return detail::with_elements<int64_t>(c, [](std::span<const int64_t> v) { return sum_of_counts(v); });
}

// total is expected to be what repeat_total gives for the same counts; any other value is an
// error. The result is placed on the CPU even if counts is elsewhere.
Result<Tensor> repeat_positions(const Tensor& counts, uint64_t total) {
  const Tensor c = ONDREL_TRY(readable_counts(counts));
  HostVec<int64_t> out =
      c.dtype() == DType::I32
          ? ONDREL_TRY(detail::with_elements<int32_t>(
                c, [&](std::span<const int32_t> v) { return fill_repeat_positions(v, total); }))
          : ONDREL_TRY(detail::with_elements<int64_t>(
                c, [&](std::span<const int64_t> v) { return fill_repeat_positions(v, total); }));
  const std::size_t n = out.size();
  return Tensor::from_vec_impl(std::move(out), Shape({n}), Device::cpu(), false);
}

}  // namespace ondrel::cpu
