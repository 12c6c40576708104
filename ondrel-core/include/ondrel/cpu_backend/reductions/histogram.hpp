// Equal-width histograms of a float tensor's elements, read in their own type.
#pragma once
#include <cstddef>
#include <span>

#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

// The smallest and largest element as float64 (false when x is empty). A NaN
// makes the range NaN: the element itself when x holds one element, else a
// negative NaN for both.
struct ValueRange {
  bool found = false;
  double lo = 0.0, hi = 0.0;
};
Result<ValueRange> value_range(const Tensor& x);

// Adds to counts[b] one for every element x with lo <= x <= hi falling in bin
// b of counts.size() equal bins over [lo, hi] (the last bin closed). For a
// floating element type the edges are taken in that type and the bin is
// ((x - lo) * bins) / (hi - lo) in its own arithmetic, each step rounded to
// it, truncated and clamped to the bins; for an integer type,
// floor((x - lo) / width) in float64, width = (hi - lo) / bins.
Status histogram_counts(const Tensor& x, double lo, double hi, std::span<double> counts);

}  // namespace ondrel::cpu
