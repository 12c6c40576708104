/*
 * Checks the vDSP additions in float32 and float64 against plain scalar sums, including special
 * values, zero counts and strides.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "platform/vdsp.hpp"

namespace {

TEST(VdspAdd, UnitStridesAddElementwise) {
  for (vDSP_Length n : {0ul, 1ul, 3ul, 4ul, 7ul, 8ul, 31ul, 64ul, 1001ul}) {
    // The extra element of c is a sentinel: a write beyond n would replace its -7.
    std::vector<float> a(n), b(n), c(n + 1, -7.0f);
    for (vDSP_Length i = 0; i < n; ++i) {
      a[i] = 0.1f * float(i) - 3.0f;
      b[i] = 1.0f / float(i + 1);
    }
    vDSP_vadd(a.data(), 1, b.data(), 1, c.data(), 1, n);
    for (vDSP_Length i = 0; i < n; ++i) EXPECT_EQ(c[i], a[i] + b[i]) << "n=" << n << " i=" << i;
    EXPECT_EQ(c[n], -7.0f) << "wrote past the count, n=" << n;
  }
}

TEST(VdspAdd, DoubleKeepsDoublePrecision) {
  // 2^-40 is far below the float32 spacing at 1, 2^-23, so a detour through float would return
  // exactly 1.0.
  const double tiny = std::ldexp(1.0, -40);
  std::vector<double> a{1.0, -0.0, 1e308, std::numeric_limits<double>::quiet_NaN()};
  std::vector<double> b{tiny, -0.0, 1e308, 1.0};
  std::vector<double> c(4);
  vDSP_vaddD(a.data(), 1, b.data(), 1, c.data(), 1, 4);
  EXPECT_EQ(c[0], 1.0 + tiny);
  EXPECT_NE(c[0], 1.0);
  EXPECT_TRUE(std::signbit(c[1]) && c[1] == 0.0);
  EXPECT_TRUE(std::isinf(c[2]));
  EXPECT_TRUE(std::isnan(c[3]));
}

TEST(VdspAdd, ZeroCountTouchesNothing) {
  float out = 5.0f;
  vDSP_vadd(nullptr, 1, nullptr, 1, &out, 1, 0);
  EXPECT_EQ(out, 5.0f);
  double outd = 5.0;
  vDSP_vaddD(nullptr, 1, nullptr, 1, &outd, 1, 0);
  EXPECT_EQ(outd, 5.0);
}

TEST(VdspAdd, NonUnitStrides) {
  std::vector<float> a{1, 2, 3, 4, 5, 6}, b{10, 20, 30}, c(6, 0.0f);
  // Stride 2 reads 1, 3, 5 from a and writes slots 0, 2, 4 of c, leaving the zeros between them.
  vDSP_vadd(a.data(), 2, b.data(), 1, c.data(), 2, 3);
  EXPECT_EQ(c, (std::vector<float>{11, 0, 23, 0, 35, 0}));
}

}  // namespace
