/*
 * Adjusts the two ends of an integer range when the integer just inside an end, rounded to a
 * floating dtype, falls outside the range. Both entry points round that neighbour with
 * cast_through and, if it falls outside, step back in by one rounding unit with saturating
 * arithmetic.
 */
#include "random/integer_bounds.hpp"

#include <limits>

namespace torch_c::rng {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Zero is split off because __builtin_clzll is undefined for it.
int bit_length(uint64_t v) { return v == 0 ? 0 : 64 - __builtin_clzll(v); }

// Unsigned negation gives 2^63 for kMin, where signed negation would overflow.
uint64_t magnitude(int64_t v) { return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

// x rounded to `digits` significant bits, ties to even; beyond `max` (when
// given) or outside int64, the int64 bound of x's sign.
int64_t cast_through(int64_t x, double max, int digits) {
  uint64_t m = magnitude(x);
  int n = bit_length(m);
  uint64_t r = m;
  if (n > digits) {
    int drop = n - digits;
    uint64_t unit = uint64_t{1} << drop;
    uint64_t low = m & (unit - 1), half = unit >> 1;
    r = m - low;
    if (low > half || (low == half && ((r >> drop) & 1))) {
      if (r > std::numeric_limits<uint64_t>::max() - unit) return x < 0 ? kMin : kMax;
      r += unit;
    }
  }
  if (max > 0 && static_cast<double>(r) > max) return x < 0 ? kMin : kMax;
  if (x < 0) return r > uint64_t{1} << 63 ? kMin : static_cast<int64_t>(uint64_t{0} - r);
  return r > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(r);
}

int64_t saturating_add(int64_t a, uint64_t b) {
  int64_t out;
  if (b > static_cast<uint64_t>(kMax) || __builtin_add_overflow(a, static_cast<int64_t>(b), &out)) return kMax;
  return out;
}

int64_t saturating_sub(int64_t a, uint64_t b) {
  int64_t out;
  if (b > static_cast<uint64_t>(kMax) || __builtin_sub_overflow(a, static_cast<int64_t>(b), &out)) return kMin;
  return out;
}

}  // namespace

// With 11 digits, from = 4097 tries 4098, a tie that rounds to 4096; that is below from, so 4096 +
// 2^(13 - 11) = 4100 is returned.
int64_t update_from(int64_t from, double max, int digits) {
  int64_t plus = from == kMax ? kMax : from + 1;
  int64_t p = cast_through(plus, max, digits);
  if (p < from) {
    int n = bit_length(magnitude(plus));
    if (n >= digits) return saturating_add(p, uint64_t{1} << (n - digits));
  }
  return from;
}

// With 11 digits, to = 4100 tries 4099, which rounds up to 4100, so 4100 - 4 = 4096 is returned.
int64_t update_to(int64_t to, double max, int digits) {
  int64_t minus = to == kMin ? kMin : to - 1;
  int64_t p = cast_through(minus, max, digits);
  if (p >= to) {
    int n = bit_length(magnitude(minus));
    if (n >= digits) return saturating_sub(p, uint64_t{1} << (n - digits));
  }
  return to;
}

}  // namespace torch_c::rng
