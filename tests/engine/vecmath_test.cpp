#include "platform/vecmath.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

namespace {

template <class T>
std::vector<T> sample_inputs() {
  std::vector<T> v;
  for (int i = -400; i <= 400; ++i) v.push_back(static_cast<T>(i) * static_cast<T>(0.0371));
  const T inf = std::numeric_limits<T>::infinity();
  for (T x : {T(0), T(-0.0), inf, -inf, std::numeric_limits<T>::quiet_NaN(), std::numeric_limits<T>::denorm_min(),
              std::numeric_limits<T>::max(), std::numeric_limits<T>::lowest(), T(1e-30), T(88.5), T(-104.0)}) {
    v.push_back(x);
  }
  return v;
}

template <class T>
using VecFn = void (*)(T*, const T*, const int*);

// y against the reference r: NaN where r is NaN, equal infinities and zeros
// (signs included), otherwise within `ulps` units in the last place.
template <class T>
void expect_close(T y, T r, int ulps) {
  if (std::isnan(r)) {
    EXPECT_TRUE(std::isnan(y));
  } else if (std::isinf(r) || r == 0) {
    EXPECT_EQ(y, r);
    EXPECT_EQ(std::signbit(y), std::signbit(r));
  } else {
    T lo = r, hi = r;
    for (int k = 0; k < ulps; ++k) {
      lo = std::nextafter(lo, -std::numeric_limits<T>::infinity());
      hi = std::nextafter(hi, std::numeric_limits<T>::infinity());
    }
    EXPECT_GE(y, lo);
    EXPECT_LE(y, hi);
  }
}

// Compares y = f(x) elementwise with the reference.
template <class T, class Ref>
void check(VecFn<T> fn, Ref ref, int ulps) {
  const auto x = sample_inputs<T>();
  std::vector<T> y(x.size(), T(12345));
  const int n = static_cast<int>(x.size());
  fn(y.data(), x.data(), &n);
  for (std::size_t i = 0; i < x.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "x=" << x[i]);
    expect_close(y[i], ref(x[i]), ulps);
  }
  // In place, over the same buffer.
  std::vector<T> z = x;
  fn(z.data(), z.data(), &n);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::isnan(y[i])) EXPECT_TRUE(std::isnan(z[i]));
    else EXPECT_EQ(z[i], y[i]);
  }
  // Counts of 0 and below write nothing; a count bounds the writes.
  std::vector<T> w(4, T(7));
  for (int c : {0, -3}) {
    fn(w.data(), x.data(), &c);
    EXPECT_EQ(w, std::vector<T>(4, T(7)));
  }
  const int two = 2;
  fn(w.data(), x.data() + 400, &two);
  EXPECT_EQ(w[2], T(7));
  EXPECT_EQ(w[3], T(7));
}

// The float32 reference is the C library's float64 function rounded once to
// float32 (within half an ulp of the exact value, closer than the float32
// functions of some C libraries).
TEST(VecMath, Float32AgainstCLibrary) {
  check<float>(vvexpf, [](float v) { return static_cast<float>(exp(v)); }, 1);
  check<float>(vvlogf, [](float v) { return static_cast<float>(log(v)); }, 1);
  check<float>(vvlog1pf, [](float v) { return static_cast<float>(log1p(v)); }, 1);
  check<float>(vvsinf, [](float v) { return static_cast<float>(sin(v)); }, 1);
  check<float>(vvcosf, [](float v) { return static_cast<float>(cos(v)); }, 1);
  check<float>(vvtanhf, [](float v) { return static_cast<float>(tanh(v)); }, 1);
  check<float>(vvsqrtf, [](float v) { return sqrtf(v); }, 0);  // correctly rounded: exact
}

TEST(VecMath, Float64AgainstCLibrary) {
  check<double>(vvexp, [](double v) { return exp(v); }, 1);
  check<double>(vvlog, [](double v) { return log(v); }, 1);
  check<double>(vvlog1p, [](double v) { return log1p(v); }, 1);
  check<double>(vvsin, [](double v) { return sin(v); }, 1);
  check<double>(vvcos, [](double v) { return cos(v); }, 1);
  check<double>(vvtanh, [](double v) { return tanh(v); }, 1);
  check<double>(vvsqrt, [](double v) { return sqrt(v); }, 0);
}

// log1p of an input too small to change 1 is the input itself, bit for bit:
// subnormal ones and those near the smallest normal number, at every
// position of a block the vector routine takes.
template <class T>
void check_log1p_tiny(VecFn<T> fn) {
  const T least = std::numeric_limits<T>::denorm_min(), normal = std::numeric_limits<T>::min();
  const T values[] = {least, -least, T(3) * least, normal, -normal, T(1.0372) * normal, normal / T(3),
                      T(5.5) * normal, T(1e-30), T(0.0), T(-0.0)};
  std::vector<T> x;
  for (int k = 0; k < 7; ++k) x.insert(x.end(), std::begin(values), std::end(values));
  std::vector<T> y(x.size());
  const int n = static_cast<int>(x.size());
  fn(y.data(), x.data(), &n);
  for (std::size_t i = 0; i < x.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "x=" << x[i] << " at " << i);
    EXPECT_EQ(std::memcmp(&y[i], &x[i], sizeof(T)), 0) << y[i];
  }
}

TEST(VecMath, Log1pOfTinyInputsIsTheInput) {
  check_log1p_tiny<float>(vvlog1pf);
  check_log1p_tiny<double>(vvlog1p);
}

// x ^ y over every pair of sample bases and a table of exponents, against the
// C library's power, within one ulp.
template <class T, class Fn>
void check_pow(Fn fn) {
  std::vector<T> xs = sample_inputs<T>(), bs, es;
  for (T e : {T(0), T(-0.0), T(1), T(2), T(3), T(-1), T(-2), T(0.5), T(-0.5), T(1.5), T(7), T(-3.25), T(0.3),
              std::numeric_limits<T>::infinity(), -std::numeric_limits<T>::infinity(),
              std::numeric_limits<T>::quiet_NaN()}) {
    for (T b : xs) {
      bs.push_back(b);
      es.push_back(e);
    }
  }
  std::vector<T> z(bs.size());
  const int n = static_cast<int>(bs.size());
  fn(z.data(), es.data(), bs.data(), &n);
  for (std::size_t i = 0; i < bs.size(); ++i) {
    SCOPED_TRACE(testing::Message() << bs[i] << " ^ " << es[i]);
    expect_close(z[i], static_cast<T>(std::pow(static_cast<double>(bs[i]), static_cast<double>(es[i]))), 1);
  }
}

TEST(VecMath, PowerAgainstCLibrary) {
  check_pow<float>(vvpowf);
  check_pow<double>(vvpow);
}

}  // namespace
