// One-hot tables.
#include "ondrel/cpu_backend/indexing/one_hot.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include "tensor_elements.hpp"

namespace ondrel::cpu {

// An empty index has no largest value and gives nullopt, not an error. Negative values are not
// refused here.
Result<std::optional<int64_t>> largest_index_value(const Tensor& idx) {
  if (idx.dtype() != DType::I64) return Error::msg("largest_index_value: the index is not I64");
  const Tensor c = ONDREL_TRY(detail::host_contiguous(idx));
  return detail::with_elements<int64_t>(c, [](std::span<const int64_t> v) -> std::optional<int64_t> {
    if (v.empty()) return std::nullopt;
    return *std::max_element(v.begin(), v.end());
  });
}

// Appends a dimension of size classes to the index's shape. For idx {2, 0} and 3 classes the flat
// table is {0, 0, 1, 1, 0, 0}.
Result<Tensor> one_hot(const Tensor& idx, std::size_t classes) {
  if (idx.dtype() != DType::I64) return Error::msg("one_hot: the index is not I64");
  std::vector<std::size_t> shape(idx.dims());
  shape.push_back(classes);
  const std::size_t n = idx.elem_count();
  const Tensor c = ONDREL_TRY(detail::host_contiguous(idx));
  HostVec<int64_t> out = ONDREL_TRY(detail::with_elements<int64_t>(c, [&](std::span<const int64_t> v) -> Result<HostVec<int64_t>> {
    HostVec<int64_t> table(n * classes, 0);
    for (std::size_t i = 0; i < v.size(); ++i) {
      // This check keeps the write inside row i of the table. With zero classes any value fails,
      // while an empty index still gives an empty table.
      if (v[i] < 0 || static_cast<uint64_t>(v[i]) >= classes) return Error::msg("one_hot: a value outside the classes");
      table[i * classes + static_cast<std::size_t>(v[i])] = 1;
    }
    return table;
  }));
  return detail::vec_on(std::move(out), Shape(std::move(shape)), idx.device());
}

}  // namespace ondrel::cpu
