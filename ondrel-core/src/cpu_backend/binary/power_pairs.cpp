// Element-wise powers of two views, or of one base and a view of exponents.
#include "ondrel/cpu_backend/binary/power_pairs.hpp"

#include <cmath>

#include "cpu_backend/unary/wide_elements.hpp"

namespace ondrel::cpu {
namespace {

// Multiplies modulo 2^64. The product is formed in unsigned arithmetic because signed overflow
// would be undefined behaviour.
int64_t power_wrapping_mul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

int64_t power_int(int64_t b, int64_t e) {
  // A negative exponent leaves a fraction that truncates to 0 unless the base is 1 or -1; base 0
  // also gives 0 rather than trapping.
  if (e < 0) {
    if (b == 1) return 1;
    if (b == -1) return (e & 1) ? -1 : 1;
    return 0;
  }
  // Square and multiply over every bit of the exponent: at most 63 steps.
  int64_t acc = 1;
  // For b = 3, e = 5: acc becomes 3, b goes 9 then 81, and acc ends at 243. An exponent of 0 skips
  // the loop and gives 1, even for base 0.
  while (e > 0) {
    if (e & 1) acc = power_wrapping_mul(acc, b);
    e >>= 1;
    if (e > 0) b = power_wrapping_mul(b, b);
  }
  return acc;
}

template <class T>
T power_elem(wide::Wide<T> b, wide::Wide<T> e) {
  if constexpr (wide::kFloating<T>) return wide::narrow<T>(std::pow(b, e));
  else return wide::narrow<T>(power_int(b, e));
}

}  // namespace

Result<Tensor> power_pairs(const Tensor& base, const Tensor& exponent) {
  // One T, picked from the base's type, reads both views, so a mismatch must stop here.
  if (base.dtype() != exponent.dtype()) return Error::msg("power: operands of different element types");
  return wide::visit_element(base.dtype(), "power", [&]<class T>() {
    return wide::map_views<T, T>(base, exponent, "power",
                                 [](T b, T e) { return power_elem<T>(wide::widen(b), wide::widen(e)); });
  });
}

Result<Tensor> power_pairs(double base_float, int64_t base_int, const Tensor& exponent) {
  return wide::visit_element(exponent.dtype(), "power", [&]<class T>() {
    // Only the scalar matching the exponent's kind is read, so an integer base never passes
    // through double, which is inexact beyond 2^53.
    const wide::Wide<T> b = [&] {
      if constexpr (wide::kFloating<T>) return base_float;
      else return base_int;
    }();
    return wide::map_view_paired<T, T>(exponent, "power", [b](T e) { return power_elem<T>(b, wide::widen(e)); });
  });
}

}  // namespace ondrel::cpu
