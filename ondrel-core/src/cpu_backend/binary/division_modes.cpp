// Division with a rounding mode, remainder and fmod on float64 / int64 host
// values. The mode is chosen once per call; each loop is one formula.
#include "ondrel/cpu_backend/division_modes.hpp"

#include <cmath>
#include <limits>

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

double divmode_remainder(double a, double b) {
  double r = std::fmod(a, b);
  return r != 0 && ((b < 0) != (r < 0)) ? r + b : r;
}

double divmode_trunc(double a, double b, RoundToPrecision n) {
  double q = n(a / b);
  return std::isfinite(q) ? n(std::trunc(q)) : q;
}

double divmode_floor(double a, double b, RoundToPrecision n) {
  if (b == 0) return n(a / b);
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  double m = n(std::fmod(a, b));
  double d = n(n(a - m) / b);
  if (m != 0 && ((b < 0) != (m < 0))) d = n(d - 1);
  if (!std::isfinite(d)) return d;
  if (d == 0) return n(std::copysign(0.0, a / b));
  double f = std::floor(d);
  return d - f > 0.5 ? n(f + 1) : n(f);
}

template <DivisionMode M>
double divmode_float(double a, double b, RoundToPrecision n) {
  if constexpr (M == DivisionMode::Remainder) return divmode_remainder(a, b);
  else if constexpr (M == DivisionMode::Fmod) return std::fmod(a, b);
  else if constexpr (M == DivisionMode::Trunc) return divmode_trunc(a, b, n);
  else return divmode_floor(a, b, n);
}

template <DivisionMode M>
void divmode_float_loop(const double* a, const double* b, std::size_t count, bool single, double* out,
                        RoundToPrecision n) {
  for (std::size_t i = 0; i < count; ++i) out[i] = divmode_float<M>(a[i], b[single ? 0 : i], n);
}

template <DivisionMode M>
bool divmode_int_loop(const int64_t* a, const int64_t* b, std::size_t count, bool single, int64_t* out) {
  for (std::size_t i = 0; i < count; ++i) {
    int64_t d = b[single ? 0 : i];
    if (d == 0) return false;
    out[i] = divmode_int<M>(a[i], d);
  }
  return true;
}

}  // namespace

void divide_by_mode(DivisionMode mode, const double* a, const double* b, std::size_t count, bool single_divisor,
                    double* out, RoundToPrecision round) {
  switch (mode) {
    case DivisionMode::Remainder:
      return divmode_float_loop<DivisionMode::Remainder>(a, b, count, single_divisor, out, round);
    case DivisionMode::Fmod: return divmode_float_loop<DivisionMode::Fmod>(a, b, count, single_divisor, out, round);
    case DivisionMode::Trunc: return divmode_float_loop<DivisionMode::Trunc>(a, b, count, single_divisor, out, round);
    case DivisionMode::Floor: return divmode_float_loop<DivisionMode::Floor>(a, b, count, single_divisor, out, round);
  }
}

bool divide_by_mode(DivisionMode mode, const int64_t* a, const int64_t* b, std::size_t count, bool single_divisor,
                    int64_t* out) {
  switch (mode) {
    case DivisionMode::Remainder: return divmode_int_loop<DivisionMode::Remainder>(a, b, count, single_divisor, out);
    case DivisionMode::Fmod: return divmode_int_loop<DivisionMode::Fmod>(a, b, count, single_divisor, out);
    case DivisionMode::Trunc: return divmode_int_loop<DivisionMode::Trunc>(a, b, count, single_divisor, out);
    case DivisionMode::Floor: return divmode_int_loop<DivisionMode::Floor>(a, b, count, single_divisor, out);
  }
  return true;
}

}  // namespace ondrel::cpu
