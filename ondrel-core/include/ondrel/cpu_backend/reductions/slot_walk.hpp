// Row-major walks that map every input element to its output slot of a
// reduction over a set of dimensions (the slots row-major over the kept ones).
#pragma once
#include <cstddef>
#include <vector>

namespace ondrel::cpu {

// Whether the reduced dimensions are exactly the trailing ones: every output
// slot is then one contiguous run of a row-major input.
inline bool reduced_dims_trailing(const std::vector<bool>& reduced) {
  std::size_t i = 0;
  while (i < reduced.size() && !reduced[i]) ++i;
  for (; i < reduced.size(); ++i)
    if (!reduced[i]) return false;
  return true;
}

// Calls f(element index, slot) for the n elements of `sizes` in row-major
// order; `reduced[d]` marks the reduced dimensions.
template <class F>
void walk_slots(const std::vector<std::size_t>& sizes, const std::vector<bool>& reduced, std::size_t n, F&& f) {
  const std::size_t r = sizes.size();
  std::vector<std::size_t> slot_stride(r, 0), counter(r, 0);
  std::size_t s = 1;
  for (std::size_t i = r; i-- > 0;)
    if (!reduced[i]) {
      slot_stride[i] = s;
      s *= sizes[i];
    }
  // The innermost run: elements along the last dimension.
  const std::size_t last = r == 0 ? 1 : sizes[r - 1];
  const std::size_t step = r == 0 ? 0 : slot_stride[r - 1];
  std::size_t slot = 0, i = 0;
  while (i < n) {
    for (std::size_t k = 0; k < last; ++k) f(i + k, slot + k * step);
    i += last;
    // Advance the odometer over the dimensions before the last.
    for (std::size_t d = r > 0 ? r - 1 : 0; d-- > 0;) {
      slot += slot_stride[d];
      if (++counter[d] < sizes[d]) break;
      slot -= slot_stride[d] * sizes[d];
      counter[d] = 0;
    }
  }
}

}  // namespace ondrel::cpu
