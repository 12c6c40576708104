// The sums of float32 and float64 runs. float32 elements are added in
// float64 lanes and the total rounded once, so a sum is the float32 rounding
// of a total that is exact to about 2^-29 of its last bit; float64 elements
// are added in float64 lanes that carry each addition's rounding error beside
// them (the two-sum), so the total is as close to exact before its one final
// rounding.
//
// A run is cut into the blocks of blocked_sum.hpp (the grid depends on its
// length alone); a block goes into 16 lanes (element 16t + i to lane i, in
// order), the tail of fewer than 16 elements into lanes 0, 1, ... after
// them, and the lanes are combined pairwise; the block totals are combined
// in the fixed pairwise tree. Every vector width makes the same operations
// lane by lane, so the result depends neither on the thread count nor on the
// processor.
#pragma once
#include <cmath>
#include <cstddef>

namespace ondrel::cpu {

// A float64 total with the rounding errors of the additions that made it:
// its value is hi + lo.
struct TwoPart {
  double hi = 0.0;
  double lo = 0.0;
  TwoPart() = default;
  explicit TwoPart(double v) : hi(v) {}
  TwoPart(double h, double l) : hi(h), lo(l) {}
  // hi + lo; a total that overflowed or met an infinity or a NaN is hi.
  double value() const { return std::isfinite(hi) ? hi + lo : hi; }
};

// a + b rounded, and the exact error of that rounding.
inline TwoPart two_sum(double a, double b) {
  const double s = a + b;
  const double bp = s - a;
  return {s, (a - (s - bp)) + (b - bp)};
}

inline TwoPart operator+(const TwoPart& a, const TwoPart& b) {
  const TwoPart s = two_sum(a.hi, b.hi);
  return {s.hi, s.lo + (a.lo + b.lo)};
}

// (hi + lo) / n rounded once (the quotient's remainder taken exactly by
// Dekker's product); totals too large for the product to split are divided
// as they are.
inline double divided(const TwoPart& t, double n) {
  const double v = t.value();
  if (!std::isfinite(v) || std::fabs(t.hi) > 0x1p995 || n == 0.0 || !std::isfinite(n)) return v / n;
  const double q = t.hi / n;
  if (!std::isfinite(q) || q == 0.0) return v / n;
  constexpr double kSplit = 134217729.0;  // 2^27 + 1
  const double qc = kSplit * q, qh = qc - (qc - q), ql = q - qh;
  const double nc = kSplit * n, nh = nc - (nc - n), nl = n - nh;
  const double p = q * n;
  const double e = ((qh * nh - p) + qh * nl + ql * nh) + ql * nl;  // q·n = p + e exactly
  const double r = ((t.hi - p) - e) + t.lo;
  return q + r / n;
}

// Adds x to the total t.
inline void add_to(TwoPart& t, double x) {
  const TwoPart s = two_sum(t.hi, x);
  t.hi = s.hi;
  t.lo = t.lo + s.lo;
}

// The total of one block (n ≤ kSumBlock elements).
double wide_block_sum(const float* p, std::size_t n);
TwoPart wide_block_sum(const double* p, std::size_t n);

// out[r] = the sum of row r of `rows` contiguous rows of `len` elements,
// divided by `divisor`, rounded once to the element type. Blocks of all rows
// are shared out over the worker pool.
void wide_sum_rows(const float* p, std::size_t rows, std::size_t len, float* out, double divisor = 1.0);
void wide_sum_rows(const double* p, std::size_t rows, std::size_t len, double* out, double divisor = 1.0);

}  // namespace ondrel::cpu
