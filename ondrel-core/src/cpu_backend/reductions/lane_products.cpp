// Products along a dimension (lane_products.hpp).
#include "ondrel/cpu_backend/reductions/lane_products.hpp"

#include <cmath>
#include <limits>
#include <type_traits>

namespace ondrel::cpu {
namespace {

// Toward zero into int64, saturating; NaN gives 0.
int64_t product_trunc_i64(double v) {
  if (std::isnan(v)) return 0;
  // The literal rounds to 2^63, one past int64's largest value, so >= catches each value the cast
  // could not hold.
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Folds each lane in order from `one`, so a lane with n = 0 gives `one`.
template <class In, class Out, class Element, class Step>
void products_of_lanes(const In* x, ProductLanes l, Out one, Element element, Step step, Out* out) {
  for (std::size_t o = 0; o < l.outer; ++o)
    for (std::size_t i = 0; i < l.inner; ++i) {
      Out running = one;
      // With n = 3 and inner = 4, o = 1, k = 2, i = 3 reads x[(3 + 2) * 4 + 3] = x[23].
      for (std::size_t k = 0; k < l.n; ++k) running = step(running, element(x[(o * l.n + k) * l.inner + i]));
      out[o * l.inner + i] = running;
    }
}

// Each element and each partial product is rounded, not just the final result, so the steps follow
// the target precision.
template <class In>
void float_products(const In* x, ProductLanes l, RoundToPrecision round, double* out) {
  products_of_lanes(
      x, l, round(1.0), [round](In v) { return round(static_cast<double>(v)); },
      [round](double a, double b) { return round(a * b); }, out);
}

template <class In>
void integer_products(const In* x, ProductLanes l, NarrowInteger narrow, int64_t* out) {
  products_of_lanes(
      x, l, narrow(1),
      [narrow](In v) {
        // A fraction is dropped before multiplying: 2.9 enters as 2.
        if constexpr (std::is_same_v<In, double>) return narrow(product_trunc_i64(v));
        else return narrow(v);
      },
      [narrow](int64_t a, int64_t b) {
        // Unsigned multiplication wraps modulo 2^64 where signed overflow would be undefined;
        // narrow is then applied at every step.
        return narrow(static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b)));
      },
      out);
}

}  // namespace

// The third argument's type picks the accumulator: float64 with round, int64 with narrow.
void lane_products(const double* x, ProductLanes l, RoundToPrecision round, double* out) { float_products(x, l, round, out); }
void lane_products(const int64_t* x, ProductLanes l, RoundToPrecision round, double* out) { float_products(x, l, round, out); }
void lane_products(const double* x, ProductLanes l, NarrowInteger narrow, int64_t* out) { integer_products(x, l, narrow, out); }
void lane_products(const int64_t* x, ProductLanes l, NarrowInteger narrow, int64_t* out) { integer_products(x, l, narrow, out); }

}  // namespace ondrel::cpu
