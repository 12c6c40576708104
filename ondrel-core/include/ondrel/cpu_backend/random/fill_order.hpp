// The order in which an in-place random fill visits a strided receiver:
// along its dimensions from the widest stride to the narrowest, so a dense
// view (transposed, permuted, channels-last) is filled in memory order and
// a view with gaps in the order of its elements' addresses. A row-major
// receiver's fill order is its row-major order.
#pragma once
#include <cstddef>
#include <span>
#include <vector>

namespace ondrel::cpu {

// For each draw k, the row-major position of the element it fills; empty
// when the two orders agree (nothing to rearrange).
std::vector<std::size_t> fill_order_positions(const std::vector<std::size_t>& dims,
                                              const std::vector<std::size_t>& strides);

// Values drawn in fill order, rearranged into row-major order in place.
void fill_order_to_row_major(std::span<float> values, const std::vector<std::size_t>& dims,
                             const std::vector<std::size_t>& strides);
void fill_order_to_row_major(std::span<double> values, const std::vector<std::size_t>& dims,
                             const std::vector<std::size_t>& strides);

}  // namespace ondrel::cpu
