// Ordering of every lane along one dimension (sort, argsort, top-k),
// in the tensor's own element type.
#pragma once
#include <cstddef>
#include <optional>

#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

// The ordered values and their positions along the dimension (I64).
struct OrderedLanes {
  Tensor values;
  Tensor indices;
};

// Every lane of `x` along `dim` (a zero-dimensional tensor is one lane of
// one) put in order, ties kept in position order: floats by value with -0.0
// equal to 0.0 and NaN after every number (before every number when
// `descending`), integers by value. Only the first `kept` of each lane's
// order are returned (all when nullopt); both results take x's shape with
// the size of `dim` replaced by that count, on x's device. Any layout and
// device; the elements are read in their own type. With `kept` given the
// lane is a top-k selection: equal elements come in the order upstream's
// selection leaves them, and the kept ones are in order only when `sorted`
// (or when few are kept of many).
Result<OrderedLanes> order_lanes(const Tensor& x, std::size_t dim, bool descending,
                                 std::optional<std::size_t> kept, bool sorted = true);

}  // namespace ondrel::cpu
