// Fill order of strided receivers: see fill_order.hpp.
#include "ondrel/cpu_backend/random/fill_order.hpp"

#include <algorithm>
#include <numeric>

#include "ondrel/panic.hpp"

namespace ondrel::cpu {
namespace {

// Moves values drawn in a strided receiver's memory order, widest stride outermost, to their
// row-major places. Both typed entry points share one in-place scatter, which asks for a table of
// target positions and applies it; an empty table means there is nothing to move.
template <class T>
void fill_order_scatter(std::span<T> values, const std::vector<std::size_t>& dims,
                        const std::vector<std::size_t>& strides) {
  std::vector<std::size_t> positions = fill_order_positions(dims, strides);
  if (positions.empty()) return;
  if (positions.size() != values.size()) panic("fill order: one value per element expected");
  // Reads come from a copy because a write to positions[k] can land on a value not yet moved.
  std::vector<T> drawn(values.begin(), values.end());
  for (std::size_t k = 0; k < positions.size(); ++k) values[positions[k]] = drawn[k];
}

}  // namespace

std::vector<std::size_t> fill_order_positions(const std::vector<std::size_t>& dims,
                                              const std::vector<std::size_t>& strides) {
  const std::size_t rank = dims.size();
  if (strides.size() != rank) panic("fill order: one stride per dimension expected");
  std::size_t count = 1;
  for (std::size_t d : dims) count *= d;
  if (count == 0) return {};
  // Row-major steps of the logical positions.
  std::vector<std::size_t> step(rank, 1);
  for (std::size_t d = rank; d-- > 1;) step[d - 1] = step[d] * dims[d];
  // Dimensions that take more than one value, widest stride first; equal
  // strides keep their logical order.
  std::vector<std::size_t> order;
  for (std::size_t d = 0; d < rank; ++d)
    if (dims[d] > 1) order.push_back(d);
  std::vector<std::size_t> logical = order;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return strides[a] > strides[b]; });
  // Already row-major, which includes rank 0 and shapes with at most one dimension above 1; the
  // caller then skips its size check and copy.
  if (order == logical) return {};
  // For dims {2, 3} and strides {1, 2}, step is {3, 1} and dimension 1 runs outermost, giving 0,
  // 3, 1, 4, 2, 5.
  std::vector<std::size_t> positions(count);
  std::vector<std::size_t> index(order.size(), 0);
  std::size_t pos = 0;
  for (std::size_t k = 0; k < count; ++k) {
    positions[k] = pos;
    // Advance the innermost dimension of the fill order, carrying outwards.
    for (std::size_t j = order.size(); j-- > 0;) {
      const std::size_t d = order[j];
      if (++index[j] < dims[d]) {
        pos += step[d];
        break;
      }
      // A dimension that wraps takes back the dims[d] - 1 steps it had added, so pos keeps
      // matching index as the carry moves outwards.
      pos -= (dims[d] - 1) * step[d];
      index[j] = 0;
    }
  }
  return positions;
}

void fill_order_to_row_major(std::span<float> values, const std::vector<std::size_t>& dims,
                             const std::vector<std::size_t>& strides) {
  fill_order_scatter(values, dims, strides);
}

void fill_order_to_row_major(std::span<double> values, const std::vector<std::size_t>& dims,
                             const std::vector<std::size_t>& strides) {
  fill_order_scatter(values, dims, strides);
}

}  // namespace ondrel::cpu
