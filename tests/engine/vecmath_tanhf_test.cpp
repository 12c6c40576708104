// The float32 tanh of the vector maths over the whole float32 range.
#include "platform/vecmath.hpp"
#include "vecmath_sleef.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

namespace vm = ondrel::platform::vecmath;

// One input in 7 (6e8, about 3 seconds) in optimised builds; one in 4099
// (a million, every exponent and sign) under sanitizers and in unoptimised
// builds. A stride of 1 checks
// every float32: the largest error there is half an ulp (plus the float64
// evaluation's 2^-47) too.
#if defined(NDEBUG) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kStride = 7;
#else
constexpr std::uint64_t kStride = 4099;
#endif

float from_bits(std::uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

std::uint32_t to_bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// Position of a finite float on the number line in units in the last place.
std::int64_t ordinal(float f) {
  const std::uint32_t b = to_bits(f);
  return (b & 0x80000000u) ? -static_cast<std::int64_t>(b & 0x7fffffffu) : static_cast<std::int64_t>(b);
}

// The reference: float64 tanh rounded to float32. Below 2^-12 that is x
// itself (x - tanh(x) < x^3 / 3, at most a third of an ulp of x), and from
// 9.1 on +-1 (1 - tanh < 2.6e-8, under half the 6e-8 spacing of the floats
// below 1): the float64 function is only called in between.
float reference(float x) {
  const float a = std::fabs(x);
  if (a < 0x1p-12f) return x;
  if (a >= 9.1f) return std::copysign(1.0f, x);
  return static_cast<float>(std::tanh(static_cast<double>(x)));
}

TEST(VecMathTanh, WithinOneUlpOverTheFloat32Range) {
  constexpr int kBlock = 1 << 16;
  std::vector<float> x(kBlock), y(kBlock);
  std::int64_t worst = 0;
  float worst_x = 0;
  std::uint64_t off = 0, checked = 0;
  for (std::uint64_t b = 0; b < (std::uint64_t{1} << 32);) {
    int n = 0;
    for (; n < kBlock && b < (std::uint64_t{1} << 32); ++n, b += kStride) x[n] = from_bits(static_cast<std::uint32_t>(b));
    vvtanhf(y.data(), x.data(), &n);
    for (int i = 0; i < n; ++i) {
      ++checked;
      if (std::isnan(x[i])) {
        off += !std::isnan(y[i]);
        continue;
      }
      const float r = reference(x[i]);
      if (std::isnan(y[i]) || std::signbit(y[i]) != std::signbit(r)) {
        ++off;
        continue;
      }
      const std::int64_t d = std::llabs(ordinal(y[i]) - ordinal(r));
      if (d > worst) {
        worst = d;
        worst_x = x[i];
      }
    }
  }
  EXPECT_EQ(off, 0u) << "NaN or sign mismatches";
  EXPECT_LE(worst, 1) << "at x = " << worst_x;
  std::printf("tanhf: %llu inputs, largest error %lld ulp\n", static_cast<unsigned long long>(checked),
              static_cast<long long>(worst));
}

TEST(VecMathTanh, SpecialValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const float den = std::numeric_limits<float>::denorm_min();
  struct Case {
    float x, want;
  };
  const Case cases[] = {
      {0.0f, 0.0f},   {-0.0f, -0.0f}, {inf, 1.0f},        {-inf, -1.0f},      {den, den},
      {-den, -den},   {9.5f, 1.0f},   {-1e30f, -1.0f},    {0x1p-13f, 0x1p-13f}, {20.0f, 1.0f},
      {std::numeric_limits<float>::max(), 1.0f}, {std::numeric_limits<float>::lowest(), -1.0f},
  };
  for (const Case& c : cases) {
    const int one = 1;
    float y = 12345.0f;
    vvtanhf(&y, &c.x, &one);
    EXPECT_EQ(to_bits(y), to_bits(c.want)) << "x = " << c.x;
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (float x : {nan, -nan, from_bits(0x7f800001u)}) {
    const int one = 1;
    float y = 0;
    vvtanhf(&y, &x, &one);
    EXPECT_TRUE(std::isnan(y));
  }
}

// The result of an element does not depend on where it lies in a call (a
// group of vectors computed side by side, a single vector or the padded
// tail), nor on the vector width the processor
// runs: the 256-bit and 512-bit loops give the same bits.
TEST(VecMathTanh, SameBitsAtEveryWidthAndPosition) {
  std::vector<float> x;
  for (std::uint64_t b = 0; b < (std::uint64_t{1} << 32); b += 65537) x.push_back(from_bits(static_cast<std::uint32_t>(b)));
  for (float v : {0.625f, 0.62499994f, -0.625f, 9.5f, 9.02f, 0.5493f, 1e-7f}) x.push_back(v);
  const int n = static_cast<int>(x.size());
  std::vector<float> whole(x.size());
  vvtanhf(whole.data(), x.data(), &n);
  for (int len : {1, 3, 7, 9, 15, 17, 33, 100}) {
    for (int at = 0; at + len <= n; at += 997) {
      std::vector<float> part(len);
      vvtanhf(part.data(), x.data() + at, &len);
      for (int i = 0; i < len; ++i) ASSERT_EQ(to_bits(part[i]), to_bits(whole[at + i])) << "x = " << x[at + i];
    }
  }
  if (!vm::use_avx512()) GTEST_SKIP() << "one vector width on this processor";
  std::vector<float> w8(x.size()), w16(x.size());
  vm::map_f32_avx2(vm::Fn::Tanh, w8.data(), x.data(), n);
  ASSERT_TRUE(vm::map_f32_avx512(vm::Fn::Tanh, w16.data(), x.data(), n));
  for (int i = 0; i < n; ++i) {
    if (std::isnan(x[i])) continue;
    ASSERT_EQ(to_bits(w8[i]), to_bits(w16[i])) << "x = " << x[i];
  }
}

}  // namespace
