#include "ondrel/cpu_backend/float_bits.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace ondrel::fbits {
namespace {

// The compiler's own binary16 type serves as an independent reference.
uint16_t ref_f16(float f) { return std::bit_cast<uint16_t>(static_cast<_Float16>(f)); }
float ref_widen(uint16_t h) { return static_cast<float>(std::bit_cast<_Float16>(h)); }

TEST(FloatBits, F16WideningIsExactForAllCodes) {
  for (uint32_t h = 0; h < 65536; ++h) {
    const float ours = f16_to_f32(static_cast<uint16_t>(h));
    const float ref = ref_widen(static_cast<uint16_t>(h));
    if (std::isnan(ref)) {
      ASSERT_TRUE(std::isnan(ours)) << h;
      // Quiet, sign and payload at the top of the fraction.
      const uint32_t b = std::bit_cast<uint32_t>(ours);
      EXPECT_EQ(b & 0x00400000u, 0x00400000u);
      EXPECT_EQ((b >> 31), (h >> 15));
      EXPECT_EQ((b >> 13) & 0x1FFu, h & 0x1FFu);
    } else {
      ASSERT_EQ(std::bit_cast<uint32_t>(ours), std::bit_cast<uint32_t>(ref)) << h;
    }
  }
}

TEST(FloatBits, F16NarrowingMatchesIeeeRounding) {
  // Every float32 from 2^-27 to 2^17 whose low 12 bits are one of a few
  // patterns (ties, just below, just above).
  for (uint32_t hi = 0x32000; hi < 0x48000; ++hi) {
    for (uint32_t lo : {0x000u, 0x001u, 0xFFFu, 0x7FFu, 0x800u, 0x801u}) {
      const uint32_t u = (hi << 12) | lo;
      const float f = std::bit_cast<float>(u);
      if (std::isnan(f)) continue;
      ASSERT_EQ(f32_to_f16(f), ref_f16(f)) << std::hex << u;
    }
  }
  // NaN: 0x7C00 | 0x0200 | top fraction bits, with the sign.
  EXPECT_EQ(f32_to_f16(std::bit_cast<float>(0x7F800001u)), 0x7E00);
  EXPECT_EQ(f32_to_f16(std::bit_cast<float>(0xFFA02000u)), 0xFE01 | 0x0100);
  EXPECT_EQ(f32_to_f16(65519.0f), 0x7BFF);
  EXPECT_EQ(f32_to_f16(65520.0f), 0x7C00);
}

TEST(FloatBits, F16FromF64RoundsOnce) {
  struct Case {
    double v;
    uint16_t bits;
  };
  const Case cases[] = {
      {1.0, 0x3C00},          {65504.0, 0x7BFF},        {65519.99, 0x7BFF},
      {65520.0, 0x7C00},      {-65520.0, 0xFC00},       {0x1p-24, 0x0001},
      {0x1p-25, 0x0000},      {3 * 0x1p-25, 0x0002},    {-0.0, 0x8000},
      {1e-8, 0x0000},         {-1e-8, 0x8000},          {1 + 0x1p-11 + 0x1p-40, 0x3C01},
      {1 + 0x1p-11 + 0x1p-30, 0x3C01}, {1 + 0x1p-11, 0x3C00}, {INFINITY, 0x7C00},
      {-INFINITY, 0xFC00},
  };
  for (const auto& c : cases) EXPECT_EQ(f64_to_f16_round_once(c.v), c.bits) << c.v;
  EXPECT_EQ(f64_to_f16_round_once(NAN) & 0x7FFF, 0x7E00);
}

TEST(FloatBits, BFloat16) {
  EXPECT_EQ(f32_to_bf16(std::bit_cast<float>(0x3F808000u)), 0x3F80);  // tie to even
  EXPECT_EQ(f32_to_bf16(std::bit_cast<float>(0x3F818000u)), 0x3F82);
  EXPECT_EQ(f32_to_bf16(std::bit_cast<float>(0x3F808001u)), 0x3F81);
  EXPECT_EQ(f32_to_bf16(std::bit_cast<float>(0x7F7FFFFFu)), 0x7F80);  // carries to infinity
  EXPECT_EQ(f32_to_bf16(std::bit_cast<float>(0xFF810000u)), 0xFFC1);  // NaN quieted
  EXPECT_EQ(std::bit_cast<uint32_t>(bf16_to_f32(0xFF81)), 0xFFC10000u);
  EXPECT_EQ(std::bit_cast<uint32_t>(bf16_to_f32(0x3F80)), 0x3F800000u);
  EXPECT_EQ(f64_to_bf16(1 + 0x1p-8 + 0x1p-30), 0x3F80);  // two roundings
}

TEST(FloatBits, E4M3WideningAndNarrowing) {
  EXPECT_EQ(f8_to_f32(0x38), 1.0f);
  EXPECT_EQ(f8_to_f32(0xB8), -1.0f);
  EXPECT_EQ(f8_to_f32(0x7E), 448.0f);
  EXPECT_EQ(f8_to_f32(0x01), 0x1p-9f);
  EXPECT_EQ(f8_to_f32(0x08), 0x1p-6f);
  EXPECT_TRUE(std::signbit(f8_to_f32(0x80)));
  EXPECT_TRUE(std::isnan(f8_to_f32(0xFF)) && !std::signbit(f8_to_f32(0xFF)));
  // Every code round-trips.
  for (unsigned c = 0; c < 256; ++c) {
    if ((c & 0x7F) == 0x7F) continue;
    EXPECT_EQ(f8_from_f64(f8_to_f64(static_cast<uint8_t>(c))), c);
  }
  struct Case {
    double v;
    uint8_t code;
  };
  const Case cases[] = {
      {465.0, 0x7E}, {INFINITY, 0x7E}, {-INFINITY, 0xFE}, {464.0, 0x7E}, {0.0009765625, 0x00},
      {0.00098, 0x01}, {-0.0005, 0x80}, {1.9375, 0x40}, {1.0625, 0x38}, {1.1875, 0x3A},
      {0.5 * 0x1p-9, 0x00}, {0.75 * 0x1p-9, 0x01}, {8 * 0x1p-9, 0x08}, {400.0, 0x7C},
  };
  for (const auto& c : cases) EXPECT_EQ(f8_from_f64(c.v), c.code) << c.v;
  EXPECT_EQ(f8_from_f64(-std::numeric_limits<double>::quiet_NaN()), 0xFF);
  EXPECT_EQ(f8_from_f64(std::numeric_limits<double>::quiet_NaN()), 0x7F);
}

TEST(FloatBits, E4M3Arithmetic) {
  EXPECT_EQ(e4m3_add(0x38, 0x30), 0x3C);
  EXPECT_EQ(e4m3_add(0x7E, 0x7E), 0x7E);
  EXPECT_EQ(e4m3_add(0x38, 0x18), 0x38);
  EXPECT_EQ(e4m3_add(0x39, 0x18), 0x3A);
  EXPECT_EQ(e4m3_div(0x38, 0x44), 0x2B);
  EXPECT_EQ(e4m3_mul(0x01, 0x30), 0x00);
  EXPECT_EQ(e4m3_mul(0x81, 0x30), 0x80);
  EXPECT_EQ(e4m3_div(0x38, 0x00), 0x7E);
  EXPECT_EQ(e4m3_div(0x38, 0x80), 0xFE);
  EXPECT_EQ(e4m3_div(0x00, 0x00), 0x7F);
  EXPECT_EQ(e4m3_add(0xFF, 0x38), 0x7F);
  EXPECT_EQ(e4m3_neg(0x00), 0x80);
  EXPECT_EQ(e4m3_neg(0x7F), 0xFF);
  EXPECT_EQ(e4m3_neg(0xFF), 0xFF);
}

}  // namespace
}  // namespace ondrel::fbits

#include "ondrel/float_types.hpp"

namespace ondrel::fbits {
namespace {

// The kernels' bit routines agree with the engine's host element types.
TEST(FloatBits, AgreeWithEngineHostTypes) {
  for (uint32_t i = 0; i < 65536; ++i) {
    const auto h = static_cast<uint16_t>(i);
    ASSERT_EQ(std::bit_cast<uint32_t>(f16_to_f32(h)), std::bit_cast<uint32_t>(ondrel::f16::from_bits(h).to_f32()));
    ASSERT_EQ(std::bit_cast<uint32_t>(bf16_to_f32(h)), std::bit_cast<uint32_t>(ondrel::bf16::from_bits(h).to_f32()));
  }
  for (uint32_t hi = 0; hi < (1u << 16); ++hi) {
    const float f = std::bit_cast<float>((hi << 16) | 0x8000u | (hi & 0x7FFFu));
    ASSERT_EQ(f32_to_f16(f), ondrel::f16::from_f32(f).to_bits());
    ASSERT_EQ(f32_to_bf16(f), ondrel::bf16::from_f32(f).to_bits());
    const double d = static_cast<double>(f) * (1.0 + 0x1p-40);
    ASSERT_EQ(f64_to_f16_round_once(d), ondrel::f16_from_f64_round_once(d).to_bits());
    ASSERT_EQ(f8_from_f64(d), ondrel::f8e4m3::from_f64(d).to_bits());
  }
  for (uint32_t c = 0; c < 256; ++c) {
    const auto e = ondrel::f8e4m3::from_bits(static_cast<uint8_t>(c));
    ASSERT_EQ(std::bit_cast<uint32_t>(f8_to_f32(static_cast<uint8_t>(c))), std::bit_cast<uint32_t>(e.to_f32()));
  }
}

}  // namespace
}  // namespace ondrel::fbits

#include <random>

namespace ondrel::fbits {
namespace {

// Binary16 arithmetic through float32 is correctly rounded: compare with the
// exact double result rounded once.
TEST(FloatBits, F16ArithmeticIsCorrectlyRounded) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> code(0, 0xFFFF);
  auto ref = [](double v) { return std::bit_cast<uint16_t>(static_cast<_Float16>(v)); };
  auto same = [](uint16_t a, uint16_t b) {
    const bool na = (a & 0x7FFF) > 0x7C00, nb = (b & 0x7FFF) > 0x7C00;
    return na || nb ? na && nb : a == b;
  };
  for (int k = 0; k < 400000; ++k) {
    const auto a = static_cast<uint16_t>(code(rng));
    const auto b = static_cast<uint16_t>(code(rng));
    const double x = f16_to_f64(a), y = f16_to_f64(b);
    ASSERT_TRUE(same(h_add(a, b), ref(x + y))) << std::hex << a << " + " << b;
    ASSERT_TRUE(same(h_sub(a, b), ref(x - y))) << std::hex << a << " - " << b;
    ASSERT_TRUE(same(h_mul(a, b), ref(x * y))) << std::hex << a << " * " << b;
    ASSERT_TRUE(same(h_div(a, b), ref(x / y))) << std::hex << a << " / " << b;
  }
}

}  // namespace
}  // namespace ondrel::fbits
