// Float64 values held with the rounding error of the operations that made
// them (value = hi + lo), and the exact sums and products that give them.
#pragma once
#include <cmath>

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

// a * b rounded, and the exact error of that rounding (Dekker's product,
// without a fused multiply-add); |a|, |b| below 2^995 or so.
inline TwoPart two_product(double a, double b) {
  constexpr double kSplit = 134217729.0;  // 2^27 + 1
  const double ac = kSplit * a, ah = ac - (ac - a), al = a - ah;
  const double bc = kSplit * b, bh = bc - (bc - b), bl = b - bh;
  const double p = a * b;
  return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
}

// (hi + lo) / n rounded once (the quotient's remainder taken exactly by
// Dekker's product); totals too large for the product to split are divided
// as they are.
inline double divided(const TwoPart& t, double n) {
  const double v = t.value();
  if (!std::isfinite(v) || std::fabs(t.hi) > 0x1p995 || n == 0.0 || !std::isfinite(n)) return v / n;
  const double q = t.hi / n;
  if (!std::isfinite(q) || q == 0.0) return v / n;
  const TwoPart qn = two_product(q, n);
  const double r = ((t.hi - qn.hi) - qn.lo) + t.lo;
  return q + r / n;
}

// A float32 mean from its float64 total: the total / n rounded once, or the
// infinity the total rounds to when it does not fit float32 (the mean of
// terms whose float32 sum overflows is that infinity).
inline float float_divided(double total, double n) {
  const float rounded = static_cast<float>(total);
  if (n == 1.0 || std::isinf(rounded)) return rounded;
  return static_cast<float>(total / n);
}

// Adds x to the total t.
inline void add_to(TwoPart& t, double x) {
  const TwoPart s = two_sum(t.hi, x);
  t.hi = s.hi;
  t.lo = t.lo + s.lo;
}

}  // namespace ondrel::cpu
