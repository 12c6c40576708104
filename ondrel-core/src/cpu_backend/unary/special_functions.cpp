// Special functions over CPU views: the scalar formulas in float64 (log2
// also in float32), mapped over every floating element type through the
// exact widening and the single rounding of wide_elements.hpp. The views are
// walked by the two-operand walk (wide::map_view_paired), compiled once per
// element type, rather than by a walk of unary_map's for every function.
#include "ondrel/cpu_backend/unary/special_functions.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>

#include "cpu_backend/unary/erfinv_lanes.hpp"
#include "cpu_backend/unary/expm1_lanes.hpp"
#include "cpu_backend/unary/wide_elements.hpp"
#include "ondrel/cpu_backend/support/two_part.hpp"

namespace ondrel::cpu {
namespace {

// Horner's rule, c[0] the constant term.
double special_poly(const double (&c)[8], double x) {
  double r = c[7];
  for (int i = 6; i >= 0; --i) r = r * x + c[i];
  return r;
}

// Wichura's rational approximations of the normal quantile (the central
// piece's in erfinv_lanes.hpp).
constexpr double kC[8] = {1.42343711074968357734e0, 4.63033784615654529590e0, 5.76949722146069140550e0,
                          3.64784832476320460504e0, 1.27045825245236838258e0, 2.41780725177450611770e-1,
                          2.27238449892691845833e-2, 7.74545014278341407640e-4};
constexpr double kD[8] = {1.0, 2.05319162663775882187e0, 1.67638483018380384940e0, 6.89767334985100004550e-1,
                          1.48103976427480074590e-1, 1.51986665636164571966e-2, 5.47593808499534494600e-4,
                          1.05075007164441684324e-9};
constexpr double kE[8] = {6.65790464350110377720e0, 5.46378491116411436990e0, 1.78482653991729133580e0,
                          2.96560571828504891230e-1, 2.65321895265761230930e-2, 1.24266094738807843860e-3,
                          2.71155556874348757815e-5, 2.01033439929228813265e-7};
constexpr double kF[8] = {1.0, 5.99832206555887937690e-1, 1.36929880922735805310e-1, 1.48753612908506148525e-2,
                          7.86869131145613259100e-4, 1.84631831751005468180e-5, 1.42151175831644588870e-7,
                          2.04426310338993978564e-15};

// Chebyshev coefficients of exp(-x) I0(x) on [0, 8] and of
// exp(-x) sqrt(x) I0(x) on (8, inf).
constexpr double kI0A[30] = {
    -4.41534164647933937950E-18, 3.33079451882223809783E-17,  -2.43127984654795469359E-16, 1.71539128555513303061E-15,
    -1.16853328779934516808E-14, 7.67618549860493561688E-14,  -4.85644678311192946090E-13, 2.95505266312963983461E-12,
    -1.72682629144155570723E-11, 9.67580903537323691224E-11,  -5.18979560163526290666E-10, 2.65982372468238665035E-9,
    -1.30002500998624804212E-8,  6.04699502254191894932E-8,   -2.67079385394061173391E-7,  1.11738753912010371815E-6,
    -4.41673835845875056359E-6,  1.64484480707288970893E-5,   -5.75419501008210370398E-5,  1.88502885095841655729E-4,
    -5.76375574538582365885E-4,  1.63947561694133579842E-3,   -4.32430999505057594430E-3,  1.05464603945949983183E-2,
    -2.37374148058994688156E-2,  4.93052842396707084878E-2,   -9.49010970480476444210E-2,  1.71620901522208775349E-1,
    -3.04682672343198398683E-1,  6.76795274409476084995E-1};
constexpr double kI0B[25] = {
    -7.23318048787475395456E-18, -4.83050448594418207126E-18, 4.46562142029675999901E-17,  3.46122286769746109310E-17,
    -2.82762398051658348494E-16, -3.42548561967721913462E-16, 1.77256013305652638360E-15,  3.81168066935262242075E-15,
    -9.55484669882830764870E-15, -4.15056934728722208663E-14, 1.54008621752140982691E-14,  3.85277838274214270114E-13,
    7.18012445138366623367E-13,  -1.79417853150680611778E-12, -1.32158118404477131188E-11, -3.14991652796324136454E-11,
    1.18891471078464383424E-11,  4.94060238822496958910E-10,  3.39623202570838634515E-9,   2.26666899049817806459E-8,
    2.04891858946906374183E-7,   2.89137052083475648297E-6,   6.88975834691682398426E-5,   3.36911647825569408990E-3,
    8.04490411014108831608E-1};

// Clenshaw's recurrence over n coefficients, in the arithmetic of T.
template <class T, std::size_t N>
T special_chebyshev(T t, const double (&c)[N]) {
  T b0 = static_cast<T>(c[0]), b1 = 0, b2 = 0;
  for (std::size_t k = 1; k < N; ++k) {
    b2 = b1;
    b1 = b0;
    b0 = t * b1 - b2 + static_cast<T>(c[k]);
  }
  return static_cast<T>(0.5) * (b0 - b2);
}

template <class T>
T special_i0(T x) {
  x = std::fabs(x);
  if (x <= T(8)) return std::exp(x) * special_chebyshev<T>(x / T(2) - T(2), kI0A);
  return std::exp(x) * special_chebyshev<T>(T(32) / x - T(2), kI0B) / std::sqrt(x);
}

// i0 for a float32 (or narrower) result: evaluated in float64, except that
// past the float32 exponential's overflow it is infinite, as upstream's
// float32 evaluation makes it (i0(89) itself would fit float32); an infinite
// input keeps the formula's NaN.
double i0_narrow(double v) {
  if (std::isfinite(v) && std::isinf(static_cast<float>(std::exp(std::fabs(v)))))
    return std::numeric_limits<double>::infinity();
  return special_i0<double>(v);
}

// erf(x) - a for 0 <= x <= 1/2 and a of about erf(x), to a few units of the
// last place of the difference: erf(x) = c·x·(1 + S(x²)), c = 2/√π held as
// two doubles, c·x formed exactly (Dekker's product), so that its difference
// from a is exact and only the small terms round.
double erf_minus(double x, double a) {
  // S(t) / t: the coefficients (-1)^n / (n! (2n + 1)), n = 1, 2, ...
  static constexpr double kS[16] = {-0.3333333333333333,     0.1,
                                    -0.023809523809523808,   0.004629629629629629,
                                    -0.0007575757575757576,  0.00010683760683760684,
                                    -1.3227513227513228e-05, 1.4589169000933706e-06,
                                    -1.4503852223150468e-07, 1.3122532963802806e-08,
                                    -1.0892221037148573e-09, 8.35070279514724e-11,
                                    -5.9477940136376354e-12, 3.9554295164585257e-13,
                                    -2.466827010264457e-14,  1.4483264643598138e-15};
  constexpr double kCHi = 1.1283791670955126, kCLo = 1.533545961316588e-17;
  const double t = x * x;
  double q = kS[15];
  for (int n = 14; n >= 0; --n) q = q * t + kS[n];
  const TwoPart cx = two_product(kCHi, x);
  return (cx.hi - a) + (cx.lo + (kCLo * x + cx.hi * (t * q)));
}

// erfinv_f64 with two Newton steps on erf(x) = y: within about one unit in
// the last place of float64, where the rational form alone is off by up to
// five (float32 results, rounded from the rational form, need no step).
double erfinv_refined(double y) {
  double x = erfinv_f64(y);
  if (!std::isfinite(x) || x == 0.0) return x;
  constexpr double kTwoOverRootPi = 1.1283791670955126;
  // The residual erf(x) - |y|: up to |y| = 1/2 by erf_minus, past it from
  // erfc against 1 - |y| (exact there), accurate where erf(x) is close to 1.
  const double a = std::fabs(y);
  double ax = std::fabs(x);
  for (int step = 0; step < 2; ++step) {
    const double r = a > 0.5 ? (1.0 - a) - std::erfc(ax) : erf_minus(ax, a);
    ax = ax - r / (kTwoOverRootPi * std::exp(-ax * ax));
  }
  return std::copysign(ax, y);
}

// The function at one float64 value (float32 arithmetic where asked).
template <SpecialFn F, bool kF64>
double special_at(double v) {
  if constexpr (F == SpecialFn::Acos) return std::acos(v);
  else if constexpr (F == SpecialFn::Log2) return kF64 ? std::log2(v) : static_cast<double>(std::log2(static_cast<float>(v)));
  else if constexpr (F == SpecialFn::Expm1) return std::expm1(v);
  else if constexpr (F == SpecialFn::Erfinv) return kF64 ? erfinv_refined(v) : erfinv_f64(v);
  else if constexpr (!kF64) return i0_narrow(v);
  else return special_i0<double>(v);
}

// f of a view in its own element type T by vector lanes over blocks of
// 1024: lanes(x, y, n) fills a block and tells whether some element is a
// slow lane, slow(v) says which, one(v) is the element form.
template <class T, class Lanes, class Slow, class One>
Result<Tensor> special_by_lanes(const Tensor& x, Lanes lanes, Slow slow, One one) {
  return wide::map_view_vec<T>(
      x, "special function", one,
      [&](std::span<const T> xs, std::span<T> ys) {
        constexpr std::size_t kBlock = 1024;
        for (std::size_t s = 0; s < xs.size(); s += kBlock) {
          const std::size_t e = xs.size() - s < kBlock ? xs.size() : s + kBlock;
          if (!lanes(xs.data() + s, ys.data() + s, e - s)) continue;
          for (std::size_t i = s; i < e; ++i)
            if (slow(xs[i])) ys[i] = one(xs[i]);
        }
      },
      kGrainTranscendental);
}

// erfinv of float32/float64 and expm1 of float32 in their own type on
// lanes; none for any other case.
template <SpecialFn F, class T>
std::optional<Result<Tensor>> special_on_lanes(const Tensor& x, DType out) {
  if (out != x.dtype()) return std::nullopt;
  if constexpr (F == SpecialFn::Erfinv && std::is_same_v<T, float>) {
    return special_by_lanes<T>(
        x, [](const T* a, T* b, std::size_t n) { return erfinv_detail::erfinv_centre_lanes(a, b, n); },
        [](T v) { return !(std::fabs(static_cast<double>(v)) <= erfinv_detail::kCentreEdge); },
        [](T v) { return wide::narrow<T>(erfinv_f64(static_cast<double>(v))); });
  } else if constexpr (F == SpecialFn::Expm1 && std::is_same_v<T, float>) {
    return special_by_lanes<T>(
        x, [](const float* a, float* b, std::size_t n) { return expm1_detail::expm1_lanes(a, b, n); },
        [](float v) { return expm1_detail::expm1_slow_lane(v); },
        [](float v) { return wide::narrow<float>(std::expm1(static_cast<double>(v))); });
  }
  return std::nullopt;
}

template <SpecialFn F, bool kF64>
Result<Tensor> special_typed(const Tensor& x, DType out) {
  return wide::visit_element(x.dtype(), "special function", [&]<class T>() -> Result<Tensor> {
    if constexpr (!wide::kFloating<T>) {
      return Error::msg("special function: the operand must be of a floating type");
    } else {
      if (auto r = special_on_lanes<F, T>(x, out)) return std::move(*r);
      auto f = [](T v) { return wide::narrow<T>(special_at<F, kF64>(wide::widen(v))); };
      if (out == x.dtype()) return wide::map_view_paired<T, T>(x, "special function", f);
      if constexpr (std::is_same_v<T, double>) {
        return wide::visit_element(out, "special function", [&]<class O>() -> Result<Tensor> {
          if constexpr (!wide::kFloating<O>) return Error::msg("special function: the result must be of a floating type");
          else return wide::map_view_paired<O, double>(x, "special function", [](double v) { return wide::narrow<O>(special_at<F, kF64>(v)); });
        });
      }
      return Error::msg("special function: a result type other than the operand's needs a float64 operand");
    }
  });
}

// acos and expm1 compute in float64 either way: one instance serves both.
template <SpecialFn F>
Result<Tensor> special_for(const Tensor& x, DType out, bool f64) {
  if constexpr (F == SpecialFn::Acos || F == SpecialFn::Expm1) return special_typed<F, true>(x, out);
  else return f64 ? special_typed<F, true>(x, out) : special_typed<F, false>(x, out);
}

}  // namespace

double erfinv_f64(double y) {
  if (std::isnan(y) || std::fabs(y) > 1) return std::numeric_limits<double>::quiet_NaN();
  if (y == 1) return std::numeric_limits<double>::infinity();
  if (y == -1) return -std::numeric_limits<double>::infinity();
  double a = std::fabs(y), v;
  if (a <= erfinv_detail::kCentreEdge) {
    double q = a / 2, r = 0.180625 - q * q;
    v = q * special_poly(erfinv_detail::kCentreNum, r) / special_poly(erfinv_detail::kCentreDen, r);
  } else {
    double r = std::sqrt(-std::log((1 - a) / 2));
    if (r <= 5) {
      r -= 1.6;
      v = special_poly(kC, r) / special_poly(kD, r);
    } else {
      r -= 5;
      v = special_poly(kE, r) / special_poly(kF, r);
    }
  }
  return std::copysign(v / 1.4142135623730951, y);
}

double i0_f64(double x) { return special_i0<double>(x); }
float i0_f32(float x) { return special_i0<float>(x); }

Result<Tensor> special_function(SpecialFn f, const Tensor& x, DType out, bool float64_math) {
  switch (f) {
    case SpecialFn::Acos: return special_for<SpecialFn::Acos>(x, out, float64_math);
    case SpecialFn::Log2: return special_for<SpecialFn::Log2>(x, out, float64_math);
    case SpecialFn::Expm1: return special_for<SpecialFn::Expm1>(x, out, float64_math);
    case SpecialFn::Erfinv: return special_for<SpecialFn::Erfinv>(x, out, float64_math);
    default: return special_for<SpecialFn::I0>(x, out, float64_math);
  }
}

}  // namespace ondrel::cpu
