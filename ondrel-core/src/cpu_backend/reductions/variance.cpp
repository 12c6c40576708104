// Variance slots (variance.hpp).
#include "ondrel/cpu_backend/reductions/variance.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "ondrel/cpu_backend/reductions/blocked_sum.hpp"
#include "ondrel/cpu_backend/reductions/row_sum8.hpp"
#include "ondrel/cpu_backend/reductions/slot_walk.hpp"
#include "ondrel/cpu_backend/reductions/wide_sum.hpp"
#include "ondrel/cpu_backend/support/two_part.hpp"

namespace ondrel::cpu {
namespace {

// Means whose sum overflowed while the mean itself may be finite (values near
// the largest double): summed again with every element scaled by 2^-64 and
// the quotient scaled back. A mean made infinite by an infinite element stays
// so where that element is the slot's last in row-major order; one followed
// by another element is NaN, as a running mean makes it (the next step adds
// (x - inf) / k to the infinity).
template <class T>
void mend_overflowed_means(const T* x, std::size_t n, const VarianceShape& shape, double* mean) {
  bool any = false;
  for (std::size_t o = 0; o < shape.slots; ++o) any = any || std::isinf(mean[o]);
  if (!any) return;
  std::vector<TwoPart> scaled(shape.slots);
  std::vector<char> infinite(shape.slots, 0), followed(shape.slots, 0);
  walk_slots(*shape.sizes, *shape.reduced, n, [&](std::size_t i, std::size_t o) {
    const double v = static_cast<double>(x[i]);
    followed[o] = followed[o] || infinite[o];
    infinite[o] = infinite[o] || std::isinf(v);
    add_to(scaled[o], v * 0x1p-64);
  });
  for (std::size_t o = 0; o < shape.slots; ++o)
    if (std::isinf(mean[o])) mean[o] = followed[o] ? NAN : scaled[o].value() / shape.count * 0x1p64;
}

// The total of one block of a run: float32 elements in float64 lanes,
// float64 ones in lanes that carry their rounding errors (wide_sum.hpp).
double block_total(const float* p, std::size_t n) { return wide_block_sum(p, n); }
TwoPart block_total(const double* p, std::size_t n) { return wide_block_sum(p, n); }

// The mean from a slot's total: rounded once from the exact-to-a-few-bits
// total (so a run of one repeated value has that value as its mean, and its
// deviations are all zero).
double mean_of(double total, double count) { return total / count; }
double mean_of(const TwoPart& total, double count) { return divided(total, count); }

// The squared deviations of one block from the mean: float32 elements in
// eight float64 accumulators; float64 ones squared into a buffer and summed
// as a run of float64 values (the additions' errors carried).
double block_sq_dev(const float* p, std::size_t n, double mean) { return row_sq_dev(p, n, mean); }
TwoPart block_sq_dev(const double* p, std::size_t n, double mean) {
  double sq[kSumBlock];
  for (std::size_t i = 0; i < n; ++i) {
    const double d = p[i] - mean;
    sq[i] = d * d;
  }
  return wide_block_sum(sq, n);
}

double total_value(double t) { return t; }
double total_value(const TwoPart& t) { return t.value(); }

}  // namespace

template <class T>
void variance_slots(const T* x, std::size_t n, const VarianceShape& shape, double correction, bool root, double* var,
                    double* mean) {
  const std::size_t slots = shape.slots;
  if (reduced_dims_trailing(*shape.reduced) && n > 0) {
    // Each slot one run: its blocks' sums in a fixed tree, shared out over
    // the worker pool.
    using S = decltype(block_total(x, 0));
    const std::size_t run = n / slots;
    std::vector<S> totals(slots);
    blocked_rows<S>(slots, run, totals.data(), [&](std::size_t o, std::size_t lo, std::size_t hi) {
      return block_total(x + o * run + lo, hi - lo);
    });
    for (std::size_t o = 0; o < slots; ++o) mean[o] = mean_of(totals[o], shape.count);
    mend_overflowed_means(x, n, shape, mean);
    blocked_rows<S>(slots, run, totals.data(), [&](std::size_t o, std::size_t lo, std::size_t hi) {
      return block_sq_dev(x + o * run + lo, hi - lo, mean[o]);
    });
    for (std::size_t o = 0; o < slots; ++o) var[o] = total_value(totals[o]);
  } else {
    // Row-major order, each slot's sums carrying their rounding errors.
    std::vector<TwoPart> totals(slots);
    walk_slots(*shape.sizes, *shape.reduced, n, [&](std::size_t i, std::size_t o) { add_to(totals[o], static_cast<double>(x[i])); });
    for (std::size_t o = 0; o < slots; ++o) mean[o] = divided(totals[o], shape.count);
    mend_overflowed_means(x, n, shape, mean);
    std::fill(totals.begin(), totals.end(), TwoPart());
    walk_slots(*shape.sizes, *shape.reduced, n, [&](std::size_t i, std::size_t o) {
      const double d = static_cast<double>(x[i]) - mean[o];
      add_to(totals[o], d * d);
    });
    for (std::size_t o = 0; o < slots; ++o) var[o] = totals[o].value();
  }
  const double diff = shape.count - correction;
  const double divisor = std::isnan(diff) ? 0.0 : std::max(diff, 0.0);
  for (std::size_t o = 0; o < slots; ++o) {
    // An empty slot's variance is NaN, as its mean is, whatever the correction.
    var[o] = shape.count == 0 ? NAN : var[o] / divisor;
    if (root) var[o] = std::sqrt(var[o]);
  }
}

template void variance_slots<float>(const float*, std::size_t, const VarianceShape&, double, bool, double*, double*);
template void variance_slots<double>(const double*, std::size_t, const VarianceShape&, double, bool, double*, double*);

}  // namespace ondrel::cpu
