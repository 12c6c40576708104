// Division with a rounding mode, remainder and fmod over CPU views. The mode
// is chosen once per call; each element function is one formula in float64
// or int64.
#include "ondrel/cpu_backend/binary/division_modes.hpp"

#include <atomic>
#include <cmath>
#include <limits>

#include "cpu_backend/binary/floor_division_f32.hpp"
#include "cpu_backend/unary/wide_elements.hpp"

namespace ondrel::cpu {
namespace {

int64_t divmode_wrapping_neg(int64_t a) { return static_cast<int64_t>(0 - static_cast<uint64_t>(a)); }

// A divisor of -1 is answered without `/` or `%`: INT64_MIN / -1 overflows.
template <DivisionMode M>
int64_t divmode_int(int64_t a, int64_t b) {
  if constexpr (M == DivisionMode::Remainder) {
    if (b == -1) return 0;
    int64_t r = a % b;
    return r != 0 && ((r < 0) != (b < 0)) ? r + b : r;
  } else if constexpr (M == DivisionMode::Fmod) {
    if (b == -1) return 0;
    return a % b;
  } else if constexpr (M == DivisionMode::Trunc) {
    if (b == -1) return divmode_wrapping_neg(a);
    return a / b;
  } else {
    if (b == -1) return divmode_wrapping_neg(a);
    int64_t q = a / b;
    int64_t r = a - q * b;
    return r != 0 && ((r < 0) != (b < 0)) ? q - 1 : q;
  }
}

// fmod(a, b) for two float64 values that are float32 values too (the
// narrower element types widen to such values): the same exact result as
// std::fmod, without its bit-by-bit reduction. With |a| >= |b| and a
// quotient below 2^28, q * b is exact (24 + 28 bits) and so is a - q * b
// (a multiple of b's last place below 2 |b|); a quotient truncated one off
// by the rounded division is corrected by one |b|. Anything else (inf, NaN,
// zero divisor, a larger quotient, a value that is not a float32) takes
// std::fmod.
double divmode_fmod_f32_values(double a, double b) {
  const double ab = std::fabs(b);
  if (!(std::fabs(a) < 268435456.0 * ab) || !std::isfinite(a) || static_cast<double>(static_cast<float>(a)) != a ||
      static_cast<double>(static_cast<float>(b)) != b)
    return std::fmod(a, b);
  if (std::fabs(a) < ab) return a;
  const double q = std::trunc(a / b);
  double r = a - q * b;
  if (a > 0) {
    if (r < 0) r += ab;
    else if (r >= ab) r -= ab;
  } else {
    if (r > 0) r -= ab;
    else if (r <= -ab) r += ab;
  }
  return r == 0 ? std::copysign(0.0, a) : r;
}

// fmod for the element type: float64 elements take std::fmod.
template <bool kF32Values>
double divmode_fmod(double a, double b) {
  if constexpr (kF32Values) return divmode_fmod_f32_values(a, b);
  else return std::fmod(a, b);
}

template <bool kF32Values>
double divmode_remainder(double a, double b) {
  double r = divmode_fmod<kF32Values>(a, b);
  return r != 0 && ((b < 0) != (r < 0)) ? r + b : r;
}

double divmode_trunc(double a, double b, RoundToPrecision n) {
  double q = n(a / b);
  return std::isfinite(q) ? n(std::trunc(q)) : q;
}

template <bool kF32Values>
double divmode_floor(double a, double b, RoundToPrecision n) {
  if (b == 0) return n(a / b);
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  double m = n(divmode_fmod<kF32Values>(a, b));
  double d = n(n(a - m) / b);
  if (m != 0 && ((b < 0) != (m < 0))) d = n(d - 1);
  if (!std::isfinite(d)) return d;
  if (d == 0) return n(std::copysign(0.0, a / b));
  double f = std::floor(d);
  return d - f > 0.5 ? n(f + 1) : n(f);
}

// kF32Values: both operands are float32 values (any floating element type
// narrower than float64).
template <DivisionMode M, bool kF32Values>
double divmode_float(double a, double b, RoundToPrecision n) {
  if constexpr (M == DivisionMode::Remainder) return divmode_remainder<kF32Values>(a, b);
  else if constexpr (M == DivisionMode::Fmod) return divmode_fmod<kF32Values>(a, b);
  else if constexpr (M == DivisionMode::Trunc) return divmode_trunc(a, b, n);
  else return divmode_floor<kF32Values>(a, b, n);
}

// The element function of one mode on element type T; a zero integer divisor
// sets the flag and gives 0.
template <DivisionMode M, class T>
auto divmode_elem(RoundToPrecision n, std::atomic<bool>* zero) {
  return [n, zero](T x, T y) -> T {
    if constexpr (wide::kFloating<T>) {
      return wide::narrow<T>(divmode_float<M, !std::is_same_v<T, double>>(wide::widen(x), wide::widen(y), n));
    } else {
      const int64_t d = wide::widen(y);
      if (d == 0) {
        zero->store(true, std::memory_order_relaxed);
        return T{};
      }
      return wide::narrow<T>(divmode_int<M>(wide::widen(x), d));
    }
  };
}

// True when `n` rounds as float32 does (probed on values that float64,
// float32, float16 and bfloat16 round apart): float32 floor division then
// runs on the lanes of floor_division_f32.hpp.
bool divmode_rounds_like_f32(RoundToPrecision n) {
  constexpr double kProbes[] = {1.0 + 0x1p-30, 1.0 + 0x1p-20, 0x1.fffffep+127, 3.0e38, 0x1.8p-140};
  for (double p : kProbes)
    if (n(p) != static_cast<double>(static_cast<float>(p))) return false;
  return true;
}

// One slice of float32 floor division: the lanes over blocks of 1024, then
// the slow lanes of a block that has some by the element form.
void divmode_floor_f32_slice(const float* a, const float* b, bool scalar, float* y, std::size_t len,
                             RoundToPrecision n) {
  constexpr std::size_t kBlock = 1024;
  for (std::size_t s = 0; s < len; s += kBlock) {
    const std::size_t e = len - s < kBlock ? len : s + kBlock;
    const bool slow = scalar ? floor_f32::floor_divide_lanes(a + s, b[0], y + s, e - s)
                             : floor_f32::floor_divide_lanes(a + s, b + s, y + s, e - s);
    if (!slow) continue;
    for (std::size_t i = s; i < e; ++i) {
      const double x = a[i], d = scalar ? b[0] : b[i];
      if (floor_f32::slow_lane(x, d)) y[i] = wide::narrow<float>(divmode_floor<true>(x, d, n));
    }
  }
}

// Float32 floor division of two views by lanes (the caller has checked the
// rounding with divmode_rounds_like_f32).
Result<Tensor> divmode_floor_f32(const Tensor& a, const Tensor& b, RoundToPrecision n) {
  return wide::map_views_vec<float>(
      a, b, "divide_by_mode", [n](float x, float y) { return wide::narrow<float>(divmode_floor<true>(x, y, n)); },
      [n](const float* x, const float* y, float* o, std::size_t len) { divmode_floor_f32_slice(x, y, false, o, len, n); },
      [n](const float* x, float y, float* o, std::size_t len) { divmode_floor_f32_slice(x, &y, true, o, len, n); });
}

template <DivisionMode M>
Result<Tensor> divmode_tensors(const Tensor& a, const Tensor& b, RoundToPrecision n, std::atomic<bool>& zero) {
  if (a.dtype() != b.dtype()) return Error::msg("divide_by_mode: operands of different element types");
  if constexpr (M == DivisionMode::Floor)
    if (a.dtype() == DType::F32 && divmode_rounds_like_f32(n)) return divmode_floor_f32(a, b, n);
  return wide::visit_element(a.dtype(), "divide_by_mode", [&]<class T>() {
    return wide::map_views<T, T>(a, b, "divide_by_mode", divmode_elem<M, T>(n, &zero));
  });
}

template <DivisionMode M>
Result<Tensor> divmode_scalar(const Tensor& a, double bf, int64_t bi, RoundToPrecision n, std::atomic<bool>& zero) {
  return wide::visit_element(a.dtype(), "divide_by_mode", [&]<class T>() -> Result<Tensor> {
    if constexpr (std::is_same_v<T, float> && M == DivisionMode::Floor) {
      const float bs = static_cast<float>(bf);
      if (static_cast<double>(bs) == bf && divmode_rounds_like_f32(n)) {
        return wide::map_view_vec<float>(
            a, "divide_by_mode", [bf, n](float x) { return wide::narrow<float>(divmode_floor<true>(x, bf, n)); },
            [bs, n](std::span<const float> x, std::span<float> y) {
              divmode_floor_f32_slice(x.data(), &bs, true, y.data(), x.size(), n);
            });
      }
    }
    if constexpr (wide::kFloating<T>) {
      return wide::map_view_paired<T, T>(a, "divide_by_mode",
                                  [bf, n](T x) {
        return wide::narrow<T>(divmode_float<M, !std::is_same_v<T, double>>(wide::widen(x), bf, n));
      });
    } else {
      if (bi == 0 && a.elem_count() != 0) {
        zero.store(true, std::memory_order_relaxed);
        return Error::msg("divide_by_mode: zero divisor");
      }
      return wide::map_view_paired<T, T>(a, "divide_by_mode",
                                  [bi](T x) { return wide::narrow<T>(divmode_int<M>(wide::widen(x), bi)); });
    }
  });
}

}  // namespace

Result<Tensor> divide_by_mode(DivisionMode mode, const Tensor& a, const Tensor& b, RoundToPrecision round,
                              bool& zero_divisor) {
  std::atomic<bool> zero{false};
  Result<Tensor> r = [&] {
    switch (mode) {
      case DivisionMode::Remainder: return divmode_tensors<DivisionMode::Remainder>(a, b, round, zero);
      case DivisionMode::Fmod: return divmode_tensors<DivisionMode::Fmod>(a, b, round, zero);
      case DivisionMode::Trunc: return divmode_tensors<DivisionMode::Trunc>(a, b, round, zero);
      default: return divmode_tensors<DivisionMode::Floor>(a, b, round, zero);
    }
  }();
  zero_divisor = zero.load();
  return r;
}

Result<Tensor> divide_by_mode(DivisionMode mode, const Tensor& a, double b_float, int64_t b_int,
                              RoundToPrecision round, bool& zero_divisor) {
  std::atomic<bool> zero{false};
  Result<Tensor> r = [&] {
    switch (mode) {
      case DivisionMode::Remainder: return divmode_scalar<DivisionMode::Remainder>(a, b_float, b_int, round, zero);
      case DivisionMode::Fmod: return divmode_scalar<DivisionMode::Fmod>(a, b_float, b_int, round, zero);
      case DivisionMode::Trunc: return divmode_scalar<DivisionMode::Trunc>(a, b_float, b_int, round, zero);
      default: return divmode_scalar<DivisionMode::Floor>(a, b_float, b_int, round, zero);
    }
  }();
  zero_divisor = zero.load();
  return r;
}

}  // namespace ondrel::cpu
