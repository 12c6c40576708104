/*
 * Finds the smallest and largest element of a tensor and counts its elements into equal-width
 * bins. Both functions first bring the tensor to contiguous host memory, then let visit_element
 * call a generic lambda with a zero of the element type, whose type picks the loop; an empty
 * result from it becomes an error naming the dtype. Elements are compared as float64, but floating
 * types compute their bin in their own arithmetic. Counts are added to the caller's bins, which
 * are not cleared first.
 */
#include "ondrel/cpu_backend/reductions/histogram.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "cpu_backend/indexing/tensor_elements.hpp"
#include "ondrel/cpu_backend/indexing/element_visit.hpp"
#include "ondrel/cpu_backend/indexing/element_visit.hpp"
#include "ondrel/float_types.hpp"

namespace ondrel::cpu {
namespace {

template <class T>
double histogram_wide(T v) {
  if constexpr (std::is_floating_point_v<T>) return static_cast<double>(v);
  else if constexpr (std::is_integral_v<T>) return static_cast<double>(v);
  else return v.to_f64();
}

// A float64 value in a floating element type T (rounded to nearest).
template <class T>
T histogram_narrow(double v) {
  if constexpr (std::is_floating_point_v<T>) return static_cast<T>(v);
  else return T::from_f64(v);
}

template <class T>
constexpr bool kHistogramFloat = std::is_floating_point_v<T> || SmallFloat<T>;

// Casting a float64 outside int64's range is undefined, so such values saturate and NaN gives 0.
// The upper literal rounds to 2^63, which int64 cannot hold, hence >= and not >.
int64_t histogram_bin(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

// An empty tensor returns the default ValueRange, leaving found unset here; otherwise lo and hi
// hold the extrema, or NaN in both once an element is NaN.
Result<ValueRange> value_range(const Tensor& x) {
  Tensor c = ONDREL_TRY(detail::host_contiguous(x));
  auto run = [&](auto zero) -> Result<ValueRange> {
    using T = decltype(zero);
    return detail::with_elements<T>(c, [&](std::span<const T> xs) {
      ValueRange r;
      if (xs.empty()) return r;
      r.found = true;
      // The bounds start reversed, so the first element that is not NaN replaces them.
      r.lo = std::numeric_limits<double>::infinity();
      r.hi = -std::numeric_limits<double>::infinity();
      for (const T& e : xs) {
        const double v = histogram_wide(e);
        if (std::isnan(v)) {
          // The scan stops at the first NaN: a single element keeps its own NaN, a longer tensor
          // gets the negated quiet NaN.
          r.lo = r.hi = xs.size() == 1 ? v : -std::numeric_limits<double>::quiet_NaN();
          break;
        }
        if (v < r.lo) r.lo = v;
        if (v > r.hi) r.hi = v;
      }
      return r;
    });
  };
  auto r = visit_element(c.dtype(), run);
  if (!r) return Error::msg(std::string("value_range: element type ") + dtype_debug_name(c.dtype()) + " is not served");
  return std::move(*r);
}

// Both ends of [lo, hi] count as inside. When lo equals hi, the matching elements divide 0 by 0
// and the NaN puts them in bin 0.
Status histogram_counts(const Tensor& x, double lo, double hi, std::span<double> counts) {
  if (counts.empty()) return Error::msg("histogram_counts: no bins");
  Tensor c = ONDREL_TRY(detail::host_contiguous(x));
  const int64_t bins = static_cast<int64_t>(counts.size());
  const double width = (hi - lo) / static_cast<double>(bins);
  auto run = [&](auto zero) -> Status {
    using T = decltype(zero);
    if constexpr (kHistogramFloat<T>) {
      // The edges, the bin count and every step in T's own arithmetic:
      // ((x - lo) * bins) / (hi - lo), each operation rounded to T (float16,
      // bfloat16 and E4M3 steps are float32 operations rounded back), then
      // truncated; an element near a bin edge lands where that rounding puts it.
      const T left = histogram_narrow<T>(lo), right = histogram_narrow<T>(hi);
      const T count = histogram_narrow<T>(static_cast<double>(bins)), span = right - left;
      const double l = histogram_wide(left), r = histogram_wide(right);
      return detail::with_elements<T>(c, [&](std::span<const T> xs) {
        for (const T& e : xs) {
          const double v = histogram_wide(e);
          // Written as a negated test so that a NaN, which fails both comparisons, is skipped.
          if (!(l <= v && v <= r)) continue;
          const T diff = e - left;
          const T scaled = diff * count;
          int64_t b = histogram_bin(histogram_wide(scaled / span));
          // The top edge would open a bin of its own: with lo = 0, hi = 10 and 5 bins, 10 gives 10
          // * 5 / 10 = 5, which moves back to bin 4.
          if (b > bins - 1) b = bins - 1;
          if (b < 0) b = 0;
          counts[static_cast<std::size_t>(b)] += 1;
        }
      });
    }
    return detail::with_elements<T>(c, [&](std::span<const T> xs) {
      for (const T& e : xs) {
        const double v = histogram_wide(e);
        if (!(lo <= v && v <= hi)) continue;
        // Integers use float64 steps: with lo = 0, hi = 10 and 4 bins the width is 2.5, so 7 gives
        // floor(2.8) = bin 2, and 10 gives 4, clamped to 3.
        int64_t b = histogram_bin(std::floor((v - lo) / width));
        if (b > bins - 1) b = bins - 1;
        if (b < 0) b = 0;
        counts[static_cast<std::size_t>(b)] += 1;
      }
    });
  };
  auto r = visit_element(c.dtype(), run);
  if (!r) return Error::msg(std::string("histogram_counts: element type ") + dtype_debug_name(c.dtype()) +
                            " is not served");
  return std::move(*r);
}

}  // namespace ondrel::cpu
