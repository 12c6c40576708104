// The engine's names for the platform routines give the platform routine's
// own bits, with the operands in the documented order.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "ondrel/cpu_backend/support/host_routines.hpp"
#include "platform/blas.hpp"
#include "platform/cpu_features.hpp"
#include "platform/vecmath.hpp"

namespace {

// 301 steps of 0.037 from -5.5 to 5.6, then six special values. The negative ones push log and
// sqrt into NaN results, and the odd total of 307 leaves a remainder for a loop that works in
// blocks of two, four or eight.
template <class T>
std::vector<T> inputs() {
  std::vector<T> x;
  for (int i = 0; i < 301; ++i) x.push_back(static_cast<T>(0.037 * i - 5.5));
  x.push_back(T(0));
  x.push_back(-T(0));
  x.push_back(std::numeric_limits<T>::infinity());
  x.push_back(-std::numeric_limits<T>::infinity());
  x.push_back(std::numeric_limits<T>::quiet_NaN());
  x.push_back(std::numeric_limits<T>::denorm_min());
  return x;
}

// The engine takes its count by value, the platform routine through a pointer to int. Naming T at
// the call fixes this pointer type, which picks the float or double overload of an engine name.
template <class T>
using Engine = void (*)(T*, const T*, std::size_t);
template <class T>
using Platform = void (*)(T*, const T*, const int*);

// Runs both routines on the same inputs and compares bit patterns, so that 0 and -0, equal under
// ==, count as different. T must be four or eight bytes wide for bit_cast to Bits to compile.
template <class T>
void expect_same_bits(const char* name, Engine<T> ours, Platform<T> theirs) {
  using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
  const std::vector<T> x = inputs<T>();
  const int n = static_cast<int>(x.size());
  // One element more than the count, preset to 7: a write past the end changes it.
  std::vector<T> want(x.size()), got(x.size() + 1, T(7));
  theirs(want.data(), x.data(), &n);
  ours(got.data(), x.data(), x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    // A NaN has many bit patterns, so only its being NaN is required.
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << name << " at " << i;
    } else {
      EXPECT_EQ(std::bit_cast<Bits>(got[i]), std::bit_cast<Bits>(want[i])) << name << " at " << i << " x=" << x[i];
    }
  }
  EXPECT_EQ(got[x.size()], T(7)) << name << " wrote past the count";
  // In place, as the module's callers use it.
  std::vector<T> io = x;
  ours(io.data(), io.data(), io.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!std::isnan(want[i])) {
      EXPECT_EQ(std::bit_cast<Bits>(io[i]), std::bit_cast<Bits>(want[i])) << name << " in place at " << i;
    }
  }
}

TEST(HostRoutines, VectorMathsAreThePlatformRoutines) {
  expect_same_bits<float>("exp", ondrel::cpu::vec_exp, vvexpf);
  expect_same_bits<double>("exp", ondrel::cpu::vec_exp, vvexp);
  expect_same_bits<float>("log", ondrel::cpu::vec_log, vvlogf);
  expect_same_bits<double>("log", ondrel::cpu::vec_log, vvlog);
  expect_same_bits<float>("log1p", ondrel::cpu::vec_log1p, vvlog1pf);
  expect_same_bits<double>("log1p", ondrel::cpu::vec_log1p, vvlog1p);
  expect_same_bits<float>("sin", ondrel::cpu::vec_sin, vvsinf);
  expect_same_bits<double>("sin", ondrel::cpu::vec_sin, vvsin);
  expect_same_bits<float>("cos", ondrel::cpu::vec_cos, vvcosf);
  expect_same_bits<double>("cos", ondrel::cpu::vec_cos, vvcos);
  expect_same_bits<float>("tanh", ondrel::cpu::vec_tanh, vvtanhf);
  expect_same_bits<double>("tanh", ondrel::cpu::vec_tanh, vvtanh);
  expect_same_bits<float>("sqrt", ondrel::cpu::vec_sqrt, vvsqrtf);
  expect_same_bits<double>("sqrt", ondrel::cpu::vec_sqrt, vvsqrt);
}

TEST(HostRoutines, EmptyRunTouchesNothing) {
  // y is input and output at once; a single step taken would turn 3 into about 20.1.
  float y = 3.0f;
  ondrel::cpu::vec_exp(&y, &y, 0);
  EXPECT_EQ(y, 3.0f);
}

// Each result is base to the power exponent: 2^3 = 8, 9^0.5 = 3, 4^-1 = 0.25, 0^0 = 1. With the
// operands swapped the first would be 3^2 = 9.
TEST(HostRoutines, PowerTakesExponentsFirst) {
  const std::vector<double> exponent{3.0, 0.5, -1.0, 0.0};
  const std::vector<double> base{2.0, 9.0, 4.0, 0.0};
  std::vector<double> z(4);
  ondrel::cpu::vec_pow(z.data(), exponent.data(), base.data(), 4);
  EXPECT_EQ(z, (std::vector<double>{8.0, 3.0, 0.25, 1.0}));
  const std::vector<float> ef{2.0f, -2.0f}, bf{3.0f, 2.0f};
  std::vector<float> zf(2);
  ondrel::cpu::vec_pow(zf.data(), ef.data(), bf.data(), 2);
  EXPECT_EQ(zf, (std::vector<float>{9.0f, 0.25f}));
}

TEST(HostRoutines, GemmIsColumnMajorWithTransposeFlags) {
  // a = [[1, 2], [3, 4]] and b = [[5, 6], [7, 8]], column-major.
  const float a[] = {1, 3, 2, 4}, b[] = {5, 7, 6, 8};
  float c[] = {1, 1, 1, 1};
  // The product [[19, 22], [43, 50]] is stored by columns as 19, 43, 22, 50; beta = 0 drops the
  // ones in c.
  ondrel::cpu::blas_gemm('N', 'N', 2, 2, 2, 1.0f, a, 2, b, 2, 0.0f, c, 2);
  EXPECT_EQ(std::vector<float>(c, c + 4), (std::vector<float>{19, 43, 22, 50}));
  // a^T * b, added to what c holds (beta = 1).
  const double ad[] = {1, 3, 2, 4}, bd[] = {5, 7, 6, 8};
  double cd[] = {1, 1, 1, 1};
  // The product is [[26, 30], [38, 44]], and each element gains the 1 already in cd.
  ondrel::cpu::blas_gemm('T', 'N', 2, 2, 2, 1.0, ad, 2, bd, 2, 1.0, cd, 2);
  EXPECT_EQ(std::vector<double>(cd, cd + 4), (std::vector<double>{27, 39, 31, 45}));
}

TEST(HostRoutines, HalfProbeIsThePlatformProbe) {
  EXPECT_EQ(ondrel::cpu::has_f16_conversion(), ondrel::platform::has_f16_conversion());
}

}  // namespace
