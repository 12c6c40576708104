// Ordering lanes as (key, position) pairs: a whole-lane order breaks ties by
// position, so it is stable and total; a top-k selection leaves ties where
// its exchanges put them (top_order.hpp), as upstream's does.
// Lanes are independent: chunks of them run on the worker pool, each lane
// computed by the same code whatever the thread count.
#include "ondrel/cpu_backend/indexing/sorting.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "cpu_backend/indexing/order_keys.hpp"
#include "cpu_backend/indexing/tensor_elements.hpp"
#include "cpu_backend/indexing/top_order.hpp"
#include "ondrel/cpu_backend/indexing/element_visit.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"

namespace ondrel::cpu {
namespace {

using detail::sort_key;
using detail::sort_widen;

// Lanes of `size` elements along the dimension: `outer` blocks of `inner`
// interleaved lanes; the first `kept` of each lane's order are written. A
// top-k selection (`top`) puts the kept entries in order only when `sorted`.
struct SortGrid {
  std::size_t outer, inner, size, kept;
  bool top, sorted;
};

template <class T>
void sort_lanes(const T* src, T* dst, int64_t* indices, const SortGrid& g, bool descending) {
  const std::size_t inner = g.inner, size = g.size, kept = g.kept;
  parallel_rows(g.outer * inner, size, [&](std::size_t first, std::size_t end) {
    std::vector<std::pair<int64_t, std::size_t>> lane(size);
    auto by_key = [](const std::pair<int64_t, std::size_t>& x, const std::pair<int64_t, std::size_t>& y) {
      return x.first < y.first;
    };
    for (std::size_t t = first; t < end; ++t) {
      const std::size_t o = t / inner, i = t % inner;
      const T* row = src + i + inner * size * o;
      for (std::size_t p = 0; p < size; ++p)
        lane[p] = std::pair<int64_t, std::size_t>{sort_key(sort_widen(row[inner * p]), descending), p};
      if (g.top) {
        if (kept > 0) detail::top_k_order(lane.begin(), lane.end(), static_cast<std::ptrdiff_t>(kept), g.sorted, by_key);
      } else if (size >= detail::kRadixOrderMin) {
        detail::radix_order(lane);
      } else {
        std::sort(lane.begin(), lane.end());
      }
      for (std::size_t l = 0; l < kept && l < size; ++l) {
        const std::size_t to = i + inner * (l + kept * o);
        const std::size_t from = lane[l].second;
        indices[to] = static_cast<int64_t>(from);
        dst[to] = row[inner * from];
      }
    }
  });
}

}  // namespace

Result<OrderedLanes> order_lanes(const Tensor& x, std::size_t dim, bool descending,
                                 std::optional<std::size_t> kept, bool sorted) {
  const std::vector<std::size_t>& dims = x.dims();
  if (x.rank() > 0 && dim >= x.rank()) return Error::msg("order_lanes: dimension out of range");
  std::size_t outer = 1, inner = 1;
  const std::size_t size = x.rank() == 0 ? 1 : dims[dim];
  for (std::size_t k = 0; k < x.rank(); ++k) {
    if (k < dim) outer *= dims[k];
    if (k > dim) inner *= dims[k];
  }
  const SortGrid g{outer, inner, size, kept.value_or(size), kept.has_value(), sorted};
  if (g.kept > size) return Error::msg("order_lanes: more kept than the lane holds");
  std::vector<std::size_t> out_dims = dims;
  if (x.rank() > 0) out_dims[dim] = g.kept;
  const std::size_t n_out = outer * g.kept * inner;
  Tensor c = ONDREL_TRY(detail::host_contiguous(x));
  HostVec<int64_t> idx = host_vec_uninit<int64_t>(n_out);
  auto run = [&](auto zero) -> Result<Tensor> {
    using T = decltype(zero);
    HostVec<T> vals = host_vec_uninit<T>(n_out);
    ONDREL_TRY(detail::with_elements<T>(c, [&](std::span<const T> src) {
      if (n_out > 0) sort_lanes(src.data(), vals.data(), idx.data(), g, descending);
    }));
    return detail::vec_on(std::move(vals), Shape(out_dims), x.device());
  };
  auto values = visit_element(c.dtype(), run);
  if (!values) return Error::msg(std::string("order_lanes: element type ") + dtype_debug_name(c.dtype()) +
                                 " is not ordered");
  Tensor v = ONDREL_TRY(std::move(*values));
  Tensor i = ONDREL_TRY(detail::vec_on(std::move(idx), Shape(out_dims), x.device()));
  return OrderedLanes{std::move(v), std::move(i)};
}

}  // namespace ondrel::cpu
