// One-hot encoding of class positions: the largest position (to infer the
// number of classes) and the filled table, the positions read where they lie.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

// The largest value of an I64 tensor; none when it is empty.
Result<std::optional<int64_t>> largest_index_value(const Tensor& idx);

// An I64 tensor of idx's shape plus [classes] on idx's device: 1 at each
// element's position along the last dimension, 0 elsewhere. `idx` is I64
// with every value already checked to lie in [0, classes).
Result<Tensor> one_hot(const Tensor& idx, std::size_t classes);

}  // namespace ondrel::cpu
