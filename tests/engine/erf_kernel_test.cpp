// The lane-wise erf against the C library's erf in a wider type: within a
// unit in the last place or so over the whole range, the odd symmetry, the
// special values, and the same bits for an element wherever it sits in a run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "ondrel/cpu_backend/unary/erf_kernel.hpp"

namespace ondrel::cpu {
namespace {

// |got − want| in units of the last place of want in T.
template <class T>
double ulps(T got, long double want) {
  const T w = static_cast<T>(want);
  const long double unit = std::nextafter(std::fabs(w), std::numeric_limits<T>::infinity()) - std::fabs(w);
  return static_cast<double>(std::fabs(static_cast<long double>(got) - want) / unit);
}

template <class T>
std::vector<T> sweep() {
  std::vector<T> xs;
  for (int i = -80000; i <= 80000; ++i) xs.push_back(static_cast<T>(i) * T(1e-4) * T(0.875));
  for (int e = std::numeric_limits<T>::min_exponent - std::numeric_limits<T>::digits; e < -10; ++e)
    for (T m : {T(1), T(1.3), T(1.77)}) xs.push_back(std::ldexp(m, e));
  return xs;
}

template <class T>
void check_accuracy(double limit) {
  const auto xs = sweep<T>();
  std::vector<T> ys(xs.size());
  erf_run(xs.data(), ys.data(), xs.size());
  double worst = 0;
  T at = 0;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const double e = ulps(ys[i], std::erf(static_cast<long double>(xs[i])));
    if (e > worst) worst = e, at = xs[i];
  }
  EXPECT_LE(worst, limit) << "worst at x = " << at;
}

// The wider type's erf is the reference: float64 for float32 results, long
// double for float64 ones where it is wider than double.
TEST(ErfKernel, Float32WithinOneAndAHalfUlp) { check_accuracy<float>(1.5); }
TEST(ErfKernel, Float64WithinOneAndAHalfUlp) {
  if (std::numeric_limits<long double>::digits <= 53) GTEST_SKIP() << "no wider reference type";
  check_accuracy<double>(1.5);
}

template <class T>
void check_specials() {
  const T inf = std::numeric_limits<T>::infinity();
  struct Case { T x, want; };
  const Case cases[] = {{T(0), T(0)}, {T(-0.0), T(-0.0)}, {inf, T(1)}, {-inf, T(-1)}, {T(7), T(1)}, {T(-30), T(-1)}};
  for (const Case& c : cases) {
    const T y = erf_one(c.x);
    EXPECT_EQ(y, c.want) << c.x;
    EXPECT_EQ(std::signbit(y), std::signbit(c.want)) << c.x;
  }
  EXPECT_TRUE(std::isnan(erf_one(std::numeric_limits<T>::quiet_NaN())));
  EXPECT_TRUE(std::isnan(gelu_erf_one(-inf)));
  EXPECT_EQ(gelu_erf_one(inf), inf);
}
TEST(ErfKernel, Float32Specials) { check_specials<float>(); }
TEST(ErfKernel, Float64Specials) { check_specials<double>(); }

template <class T>
void check_position_independent() {
  std::vector<T> xs;
  for (int i = 0; i < 37; ++i) xs.push_back(T(-4.5) + T(0.25) * T(i));
  std::vector<T> ys(xs.size()), gs(xs.size());
  erf_run(xs.data(), ys.data(), xs.size());
  gelu_erf_run(xs.data(), gs.data(), xs.size());
  for (std::size_t i = 0; i < xs.size(); ++i) {
    EXPECT_EQ(ys[i], erf_one(xs[i])) << xs[i];
    EXPECT_EQ(ys[i], -erf_one(-xs[i])) << xs[i];
    EXPECT_EQ(gs[i], gelu_erf_one(xs[i])) << xs[i];
  }
}
TEST(ErfKernel, Float32SameBitsAnywhereInARun) { check_position_independent<float>(); }
TEST(ErfKernel, Float64SameBitsAnywhereInARun) { check_position_independent<double>(); }

// A vector whose lanes all take the first form skips the second; the same
// values beside a lane of the second form (both forms computed, then the
// select) keep their bits, signed zeros, subnormals and NaN included.
template <class T>
void check_first_form_alone() {
  std::vector<T> small = {T(0), T(-0.0), std::numeric_limits<T>::denorm_min(), T(-1e-30), T(0.5), T(-0.75),
                          std::nextafter(T(1), T(0)), -std::nextafter(T(1), T(0)), std::numeric_limits<T>::quiet_NaN(),
                          T(0.125), T(-0.3), T(1e-5)};
  // As many as the widest vector pair (16 float64 or 32 float32 lanes), and more.
  while (small.size() < 70) small.push_back(T(0.01) * T(small.size()) - T(0.35));
  for (int gelu = 0; gelu < 2; ++gelu) {
    auto run = gelu ? [](const T* x, T* y, std::size_t n) { gelu_erf_run(x, y, n); }
                    : [](const T* x, T* y, std::size_t n) { erf_run(x, y, n); };
    const T scale = gelu ? T(1.4142135623730951) : T(1);
    std::vector<T> xs(small.size());
    for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = small[i] * scale * T(0.99);
    std::vector<T> alone(xs.size());
    run(xs.data(), alone.data(), xs.size());
    for (std::size_t at = 0; at < xs.size(); ++at) {
      std::vector<T> mixed = xs, out(xs.size());
      mixed[at] = T(2.5);
      run(mixed.data(), out.data(), mixed.size());
      for (std::size_t i = 0; i < xs.size(); ++i)
        if (i != at) EXPECT_EQ(std::memcmp(&out[i], &alone[i], sizeof(T)), 0) << gelu << " " << xs[i] << " " << at;
    }
  }
}
TEST(ErfKernel, Float32FirstFormAloneKeepsItsBits) { check_first_form_alone<float>(); }
TEST(ErfKernel, Float64FirstFormAloneKeepsItsBits) { check_first_form_alone<double>(); }

}  // namespace
}  // namespace ondrel::cpu
