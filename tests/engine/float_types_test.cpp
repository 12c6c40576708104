#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "ondrel/dtype.hpp"
#include "ondrel/float_types.hpp"
#include "platform/cpu_features.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ONDREL_TEST_F16C 1
__attribute__((target("f16c"))) static uint16_t hw_f32_to_f16(float f) {
  return static_cast<uint16_t>(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT));
}
__attribute__((target("f16c"))) static float hw_f16_to_f32(uint16_t h) { return _cvtsh_ss(h); }
#elif defined(__aarch64__)
#define ONDREL_TEST_F16C 1
static uint16_t hw_f32_to_f16(float f) { return std::bit_cast<uint16_t>(static_cast<__fp16>(f)); }
static float hw_f16_to_f32(uint16_t h) { return static_cast<float>(std::bit_cast<__fp16>(h)); }
#endif

namespace ondrel {
namespace {

uint32_t f32_bits(float f) { return std::bit_cast<uint32_t>(f); }
uint64_t f64_bits(double d) { return std::bit_cast<uint64_t>(d); }

// ---------------------------------------------------------------- binary16

TEST(F16, RoundOnceFromF64EdgeValues) {
  struct Case {
    double v;
    uint16_t bits;
  } cases[] = {
      {1.0, 0x3C00},
      {65504.0, 0x7BFF},
      {65519.99, 0x7BFF},
      {65520.0, 0x7C00},
      {-65520.0, 0xFC00},
      {std::ldexp(1.0, -24), 0x0001},
      {std::ldexp(1.0, -25), 0x0000},      // tie between 0 and the smallest subnormal
      {3 * std::ldexp(1.0, -25), 0x0002},  // tie between 1 and 2 units
      {-0.0, 0x8000},
      {1e-8, 0x0000},
      {-1e-8, 0x8000},                                               // underflow keeps the sign
      {1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40), 0x3C01},  // float32 would round to the tie
      {1.0 + std::ldexp(1.0, -11), 0x3C00},                          // exact tie goes to even
      {1.0 + 3 * std::ldexp(1.0, -11), 0x3C02},
      {std::ldexp(1.0, -14), 0x0400},  // smallest normal
      {std::ldexp(1023.0, -24), 0x03FF},
      {std::ldexp(1023.5, -24), 0x0400},  // rounding out of the subnormals
      {std::numeric_limits<double>::infinity(), 0x7C00},
      {-std::numeric_limits<double>::infinity(), 0xFC00},
      {1e300, 0x7C00},
      {std::numeric_limits<double>::denorm_min(), 0x0000},
      {-2.5, 0xC100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f16_from_f64_round_once(c.v).bits, c.bits) << "v=" << c.v;
    EXPECT_EQ(f16::from_f64(c.v).bits, c.bits) << "v=" << c.v;
    EXPECT_EQ(WithDType<f16>::from_f64(c.v).bits, c.bits) << "v=" << c.v;
  }
  EXPECT_TRUE(f16_from_f64_round_once(std::nan("")).is_nan());
  EXPECT_TRUE(f16_from_f64_round_once(-std::nan("")).is_nan());
  EXPECT_EQ(f16_from_f64_round_once(-std::nan("")).bits & 0x8000, 0x8000);
}

// Every rounding boundary of binary16: the midpoint between two neighbours
// goes to the even one, and the doubles just beside it to the nearer one.
TEST(F16, RoundOnceAtEveryMidpoint) {
  for (uint32_t h = 0; h < 0x7C00; ++h) {
    double lo = f16::from_bits(uint16_t(h)).to_f64();
    double hi = h + 1 == 0x7C00 ? 65536.0 : f16::from_bits(uint16_t(h + 1)).to_f64();
    double mid = (lo + hi) / 2;
    uint16_t even = (h & 1) ? uint16_t(h + 1) : uint16_t(h);
    uint16_t up = uint16_t(h + 1);  // 0x7C00 past the largest finite value
    for (double sign : {1.0, -1.0}) {
      uint16_t s = sign < 0 ? 0x8000 : 0;
      ASSERT_EQ(f16_from_f64_round_once(sign * mid).bits, s | even) << h;
      ASSERT_EQ(f16_from_f64_round_once(sign * std::nextafter(mid, 1e9)).bits, s | up) << h;
      ASSERT_EQ(f16_from_f64_round_once(sign * std::nextafter(mid, -1e9)).bits, s | h) << h;
      ASSERT_EQ(f16_from_f64_round_once(sign * lo).bits, s | h) << h;
    }
  }
}

TEST(F16, WideningIsExact) {
  struct Case {
    uint16_t bits;
    double v;
  } cases[] = {
      {0x3C00, 1.0},   {0xBC00, -1.0},  {0x7BFF, 65504.0}, {0x0001, std::ldexp(1.0, -24)},
      {0x03FF, std::ldexp(1023.0, -24)}, {0x0400, std::ldexp(1.0, -14)}, {0x8000, -0.0}, {0x3555, 0.333251953125},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f16::from_bits(c.bits).to_f64(), c.v) << std::hex << c.bits;
    EXPECT_EQ(std::signbit(f16::from_bits(c.bits).to_f32()), std::signbit(c.v));
  }
  EXPECT_EQ(f16::from_bits(0x7C00).to_f32(), std::numeric_limits<float>::infinity());
  EXPECT_EQ(f16::from_bits(0xFC00).to_f32(), -std::numeric_limits<float>::infinity());
  // A signalling NaN comes out quiet with its payload and sign.
  EXPECT_EQ(f32_bits(f16::from_bits(0xFC01).to_f32()), 0xFFC02000u);
}

TEST(F16, NarrowingFromF32) {
  struct Case {
    uint32_t in;
    uint16_t out;
  } cases[] = {
      {0x3F800000, 0x3C00},  // 1.0
      {0x477FE000, 0x7BFF},  // 65504
      {0x3F801000, 0x3C00},  // 1 + 2^-11: tie, even stays
      {0x3F803000, 0x3C02},  // 1 + 3 * 2^-11: tie, odd rounds up
      {0x3F801001, 0x3C01},
      {0x477FEFFF, 0x7BFF},  // just below 65520
      {0x477FF000, 0x7C00},  // 65520 ties to infinity
      {0x7F800000, 0x7C00},
      {0xFF800000, 0xFC00},
      {0x33000000, 0x0000},  // 2^-25: tie to zero
      {0x33000001, 0x0001},
      {0x33C00000, 0x0002},  // 3 * 2^-25: tie to even
      {0x38800000, 0x0400},
      {0x387FC000, 0x03FF},
      {0x387FE000, 0x0400},  // tie rounds up into the normals
      {0x80000000, 0x8000},
      {0x00000001, 0x0000},  // float32 subnormal underflows
      {0x7F800001, 0x7E00},  // signalling NaN is quieted
      {0xFFC12345, 0xFE09},  // sign and upper ten fraction bits kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f16::from_f32(std::bit_cast<float>(c.in)).bits, c.out) << std::hex << c.in;
  }
}

#ifdef ONDREL_TEST_F16C
// The software conversions against the processor's conversion instructions.
TEST(F16, MatchesHardwareConversions) {
  if (!platform::has_f16_conversion()) GTEST_SKIP() << "no F16C";
  for (uint32_t h = 0; h <= 0xFFFF; ++h) {
    ASSERT_EQ(f32_bits(f16::from_bits(uint16_t(h)).to_f32()), f32_bits(hw_f16_to_f32(uint16_t(h)))) << h;
  }
  // Float32 values around every binary16 rounding boundary.
  for (uint32_t h = 0; h < 0x7C00; ++h) {
    float lo = f16::from_bits(uint16_t(h)).to_f32();
    float hi = f16::from_bits(uint16_t(h + 1)).to_f32();
    float mid = h + 1 == 0x7C00 ? 65520.0f : (lo + hi) / 2;
    for (float v : {mid, std::nextafter(mid, 1e9f), std::nextafter(mid, -1e9f), -mid}) {
      ASSERT_EQ(f16::from_f32(v).bits, hw_f32_to_f16(v)) << std::hex << f32_bits(v);
      ASSERT_EQ(f16_from_f64_round_once(double(v)).bits, hw_f32_to_f16(v)) << std::hex << f32_bits(v);
    }
  }
  // A spread over all float32 bit patterns (odd step: every low-bit pattern occurs).
  for (uint64_t u = 0; u <= 0xFFFFFFFFull; u += 4099) {
    float v = std::bit_cast<float>(uint32_t(u));
    ASSERT_EQ(f16::from_f32(v).bits, hw_f32_to_f16(v)) << std::hex << u;
  }
}
#endif

TEST(F16, ArithmeticRoundsOnce) {
  // 2049 is not representable: 2048 + 1 ties to even (2048), 2048 + 3 to 2052.
  EXPECT_EQ((f16::from_f64(2048) + f16::from_f64(1)).to_f64(), 2048.0);
  EXPECT_EQ((f16::from_f64(2048) + f16::from_f64(3)).to_f64(), 2052.0);
  EXPECT_EQ((f16::from_f64(65504) * f16::from_f64(2)).bits, 0x7C00);
  EXPECT_TRUE((f16::from_f64(0) / f16::from_f64(0)).is_nan());
  EXPECT_EQ((f16::from_f64(1) / f16::from_f64(-0.0)).bits, 0xFC00);
  EXPECT_EQ((-f16::from_f64(1)).bits, 0xBC00);
}

// ---------------------------------------------------------------- bfloat16

TEST(BF16, NarrowingFromF32) {
  struct Case {
    uint32_t in;
    uint16_t out;
  } cases[] = {
      {0x3F800000, 0x3F80},  // 1.0
      {0x3F808000, 0x3F80},  // tie, even stays
      {0x3F818000, 0x3F82},  // tie, odd rounds up
      {0x3F808001, 0x3F81},  // above the tie
      {0x3F807FFF, 0x3F80},  // below the tie
      {0x7F7F8000, 0x7F80},  // tie past the largest finite value carries into infinity
      {0xFF7F8000, 0xFF80},
      {0x7F7F7FFF, 0x7F7F},
      {0x7F800000, 0x7F80},
      {0x00000001, 0x0000},  // smallest float32 subnormal
      {0x00008000, 0x0000},  // tie at the subnormal level
      {0x00018000, 0x0002},
      {0x80000000, 0x8000},
      {0x7F800001, 0x7FC0},  // signalling NaN comes out quiet
      {0xFFA12345, 0xFFE1},  // sign and upper fraction bits kept, quiet bit set
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bf16::from_f32(std::bit_cast<float>(c.in)).bits, c.out) << std::hex << c.in;
  }
}

TEST(BF16, FromF64GoesThroughF32) {
  // 1 + 2^-8 + 2^-30: float32 rounds it to 1 + 2^-8, an exact bfloat16 tie, which goes to even (1.0).
  EXPECT_EQ(bf16::from_f64(1.0 + std::ldexp(1.0, -8) + std::ldexp(1.0, -30)).bits, 0x3F80);
  EXPECT_EQ(bf16::from_f64(1.0 + std::ldexp(1.0, -8) + std::ldexp(1.0, -20)).bits, 0x3F81);
  EXPECT_EQ(bf16::from_f64(1e300).bits, 0x7F80);
  EXPECT_EQ(bf16::from_f64(-1e300).bits, 0xFF80);
  EXPECT_EQ(bf16::from_f64(std::nan("")).bits & 0x0040, 0x0040);
  EXPECT_TRUE(c10_bf16_from_f64(std::nan("")).is_nan());
  EXPECT_EQ(WithDType<bf16>::from_f64(2.5).bits, 0x4020);
}

TEST(BF16, WideningExactAndQuietsNaN) {
  for (uint32_t b = 0; b <= 0xFFFF; ++b) {
    bf16 v = bf16::from_bits(uint16_t(b));
    if (v.is_nan()) {
      ASSERT_EQ(f32_bits(v.to_f32()), (b | 0x40u) << 16);
    } else {
      ASSERT_EQ(f32_bits(v.to_f32()), b << 16);
      ASSERT_EQ(bf16::from_f32(v.to_f32()).bits, b);  // round trip
    }
  }
}

// ---------------------------------------------------------------- E4M3

TEST(F8E4M3, WideningLandmarks) {
  struct Case {
    uint8_t code;
    double v;
  } cases[] = {
      {0x00, 0.0},   {0x01, 0.001953125}, {0x07, 7 * 0.001953125}, {0x08, 0.015625}, {0x38, 1.0},
      {0xB8, -1.0},  {0x7E, 448.0},       {0xFE, -448.0},          {0x78, 256.0},    {0x39, 1.125},
      {0x3C, 1.5},   {0x2B, 0.34375},     {0x7D, 416.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f8e4m3::from_bits(c.code).to_f64(), c.v) << int(c.code);
    EXPECT_EQ(double(f8e4m3::from_bits(c.code).to_f32()), c.v) << int(c.code);
  }
  EXPECT_TRUE(std::signbit(f8e4m3::from_bits(0x80).to_f64()));
  EXPECT_EQ(f8e4m3::from_bits(0x80).to_f64(), 0.0);
  // Both NaN codes widen to one positive quiet NaN carrying the code's payload bits.
  EXPECT_EQ(f32_bits(f8e4m3::from_bits(0x7F).to_f32()), 0x7FFFE000u);
  EXPECT_EQ(f32_bits(f8e4m3::from_bits(0xFF).to_f32()), 0x7FFFE000u);
  EXPECT_EQ(f64_bits(f8e4m3::from_bits(0xFF).to_f64()), 0x7FFFFC0000000000ull);
}

TEST(F8E4M3, NarrowingEdgeValues) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    uint8_t code;
  } cases[] = {
      {465.0, 0x7E},
      {inf, 0x7E},
      {-inf, 0xFE},
      {464.0, 0x7E},      // tie between 448 and the NaN slot goes to even
      {464.0001, 0x7E},   // saturates
      {1e10, 0x7E},
      {0.0009765625, 0x00},  // 2^-10: half the smallest value, to zero
      {0.00098, 0x01},
      {-0.0005, 0x80},
      {-0.0, 0x80},
      {1.9375, 0x40},   // carry out of the mantissa into the exponent
      {1.0625, 0x38},   // tie to even mantissa
      {1.1875, 0x3A},   // tie to even mantissa (upwards)
      {3 * 0.0009765625, 0x02},  // subnormal tie to even
      {5 * 0.0009765625, 0x02},
      {15 * 0.0009765625, 0x08},  // rounds up into the smallest normal
      {0.015625, 0x08},
      {432.0, 0x7E},  // tie between 416 and 448: even mantissa 6
      {424.0, 0x7D},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f8e4m3::from_f64(c.v).bits, c.code) << c.v;
    EXPECT_EQ(WithDType<f8e4m3>::from_f64(c.v).bits, c.code) << c.v;
  }
  EXPECT_EQ(f8e4m3::from_f64(std::nan("")).bits, 0x7F);
  EXPECT_EQ(f8e4m3::from_f64(-std::nan("")).bits, 0xFF);
  EXPECT_EQ(f8e4m3::from_f32(-std::numeric_limits<float>::quiet_NaN()).bits, 0xFF);
  // Every value code narrows back to itself, from f32 and from f64.
  for (uint32_t c = 0; c < 256; ++c) {
    f8e4m3 v = f8e4m3::from_bits(uint8_t(c));
    if (v.is_nan()) continue;
    ASSERT_EQ(f8e4m3::from_f64(v.to_f64()).bits, c);
    ASSERT_EQ(f8e4m3::from_f32(v.to_f32()).bits, c);
  }
}

TEST(F8E4M3, Arithmetic) {
  auto c = [](uint8_t b) { return f8e4m3::from_bits(b); };
  struct Case {
    char op;
    uint8_t l, r, out;
  } cases[] = {
      {'+', 0x38, 0x30, 0x3C},  // 1 + 0.5
      {'+', 0x7E, 0x7E, 0x7E},  // saturates
      {'+', 0x38, 0x18, 0x38},  // 1 + 0.0625 ties to even
      {'+', 0x39, 0x18, 0x3A},  // 1.125 + 0.0625 ties to even
      {'/', 0x38, 0x44, 0x2B},  // 1 / 3
      {'*', 0x01, 0x30, 0x00},  // 2^-9 * 0.5 underflows to +0
      {'*', 0x01, 0x34, 0x01},
      {'*', 0x81, 0x30, 0x80},
      {'/', 0x38, 0x00, 0x7E},
      {'/', 0x38, 0x80, 0xFE},
      {'/', 0x00, 0x00, 0x7F},
      {'+', 0x7F, 0x38, 0x7F},
      {'+', 0xFF, 0x38, 0x7F},
      {'*', 0x38, 0xFF, 0x7F},
      {'-', 0xFF, 0x38, 0x7F},
      {'-', 0x38, 0x38, 0x00},
      {'+', 0x80, 0x80, 0x80},
      {'-', 0x80, 0x00, 0x80},
      {'+', 0x00, 0x80, 0x00},
  };
  for (const auto& k : cases) {
    f8e4m3 res = k.op == '+' ? c(k.l) + c(k.r) : k.op == '-' ? c(k.l) - c(k.r) : k.op == '*' ? c(k.l) * c(k.r) : c(k.l) / c(k.r);
    EXPECT_EQ(res.bits, k.out) << std::hex << int(k.l) << k.op << int(k.r);
  }
  EXPECT_EQ((-c(0x00)).bits, 0x80);
  EXPECT_EQ((-c(0x80)).bits, 0x00);
  EXPECT_EQ((-c(0x38)).bits, 0xB8);
  EXPECT_EQ((-c(0x7F)).bits, 0xFF);
  EXPECT_EQ((-c(0xFF)).bits, 0xFF);
}

// ---------------------------------------------------------------- WithDType

TEST(WithDType, IntegersTruncateClampAndMapNaNToZero) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(WithDType<uint8_t>::from_f64(300.7), 255);
  EXPECT_EQ(WithDType<uint8_t>::from_f64(-3.2), 0);
  EXPECT_EQ(WithDType<uint8_t>::from_f64(7.9), 7);
  EXPECT_EQ(WithDType<uint8_t>::from_f64(nan), 0);
  EXPECT_EQ(WithDType<int8_t>::from_f64(-200), -128);
  EXPECT_EQ(WithDType<int8_t>::from_f64(-7.9), -7);
  EXPECT_EQ(WithDType<int16_t>::from_f64(40000), 32767);
  EXPECT_EQ(WithDType<uint32_t>::from_f64(5e9), 4294967295u);
  EXPECT_EQ(WithDType<uint32_t>::from_f64(-inf), 0u);
  EXPECT_EQ(WithDType<int32_t>::from_f64(-2147483648.9), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(WithDType<int32_t>::from_f64(nan), 0);
  EXPECT_EQ(WithDType<int64_t>::from_f64(inf), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(WithDType<int64_t>::from_f64(9.3e18), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(WithDType<int64_t>::from_f64(-9.3e18), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(WithDType<int64_t>::from_f64(-9007199254740993.0), -9007199254740992LL);
  EXPECT_EQ(WithDType<float>::from_f64(1.0 + std::ldexp(1.0, -24)), 1.0f);  // tie to even
  EXPECT_EQ(WithDType<double>::from_f64(0.1), 0.1);
}

TEST(WithDType, NamesItsDType) {
  static_assert(WithDType<uint8_t>::dtype == DType::U8);
  static_assert(WithDType<uint32_t>::dtype == DType::U32);
  static_assert(WithDType<int16_t>::dtype == DType::I16);
  static_assert(WithDType<int8_t>::dtype == DType::I8);
  static_assert(WithDType<int32_t>::dtype == DType::I32);
  static_assert(WithDType<int64_t>::dtype == DType::I64);
  static_assert(WithDType<bf16>::dtype == DType::BF16);
  static_assert(WithDType<f16>::dtype == DType::F16);
  static_assert(WithDType<float>::dtype == DType::F32);
  static_assert(WithDType<double>::dtype == DType::F64);
  static_assert(WithDType<f8e4m3>::dtype == DType::F8E4M3);
  SUCCEED();
}

}  // namespace
}  // namespace ondrel
