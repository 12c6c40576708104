/*
 * Checks the scalar conversions between small-float codes (binary16, bfloat16, E4M3) and float32
 * or float64, and the arithmetic of f16 and f8e4m3. Hand-worked codes come first; sweeps then
 * compare against references that share no code with the conversions under test: casts through
 * RefHalf for binary16, and field decoding with midpoint comparison for the other two. Results are
 * mostly compared as bit patterns, since a value comparison would accept a zero of the wrong sign
 * and reject equal NaNs. The random sweeps use fixed seeds, so a failure repeats on the next run.
 */
#include "ondrel/float_bits.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "ondrel/float_types.hpp"
#include "ref_half.hpp"

namespace ondrel::fbits {
namespace {

// The arithmetic of the host element types, on codes.
uint8_t e4m3_add(uint8_t a, uint8_t b) { return (f8e4m3::from_bits(a) + f8e4m3::from_bits(b)).bits; }
uint8_t e4m3_mul(uint8_t a, uint8_t b) { return (f8e4m3::from_bits(a) * f8e4m3::from_bits(b)).bits; }
uint8_t e4m3_div(uint8_t a, uint8_t b) { return (f8e4m3::from_bits(a) / f8e4m3::from_bits(b)).bits; }
uint8_t e4m3_neg(uint8_t c) { return (-f8e4m3::from_bits(c)).bits; }
uint16_t h_add(uint16_t a, uint16_t b) { return (f16::from_bits(a) + f16::from_bits(b)).bits; }
uint16_t h_sub(uint16_t a, uint16_t b) { return (f16::from_bits(a) - f16::from_bits(b)).bits; }
uint16_t h_mul(uint16_t a, uint16_t b) { return (f16::from_bits(a) * f16::from_bits(b)).bits; }
uint16_t h_div(uint16_t a, uint16_t b) { return (f16::from_bits(a) / f16::from_bits(b)).bits; }

// The compiler's own binary16 type serves as an independent reference.
uint16_t ref_f16(float f) { return std::bit_cast<uint16_t>(static_cast<RefHalf>(f)); }
float ref_widen(uint16_t h) { return static_cast<float>(std::bit_cast<RefHalf>(h)); }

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
      // The 10 fraction bits of binary16 land at bit 13 of float32. The mask leaves out the quiet
      // bit, which differs when the input NaN was signalling: 0x7C01 becomes 0x7FC02000, and both
      // give 1 here.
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
    // Normal results drop 13 bits, these 12 and the lowest bit of hi. An odd hi with 0x000 is
    // therefore the exact tie, an odd hi with 0x001 lies just above it, and an even hi with 0xFFF
    // just below.
    for (uint32_t lo : {0x000u, 0x001u, 0xFFFu, 0x7FFu, 0x800u, 0x801u}) {
      const uint32_t u = (hi << 12) | lo;
      const float f = std::bit_cast<float>(u);
      if (std::isnan(f)) continue;
      ASSERT_EQ(f32_to_f16(f), ref_f16(f)) << std::hex << u;
    }
  }
  // NaN: 0x7C00 | 0x0200 | top fraction bits, with the sign.
  EXPECT_EQ(f32_to_f16(std::bit_cast<float>(0x7F800001u)), 0x7E00);
  // The fraction 0x202000 shifted right by 13 is 0x101; with sign and exponent 0xFC00 and the
  // quiet bit 0x0200 that makes 0xFF01.
  EXPECT_EQ(f32_to_f16(std::bit_cast<float>(0xFFA02000u)), 0xFE01 | 0x0100);
  EXPECT_EQ(f32_to_f16(65519.0f), 0x7BFF);
  // 65520 is midway between 65504 (0x7BFF) and 65536. The tie goes to the even code, so the odd
  // 0x7BFF carries into 0x7C00, infinity.
  EXPECT_EQ(f32_to_f16(65520.0f), 0x7C00);
}

// Going through float32 would round twice. For 1 + 2^-11 + 2^-40 the first rounding drops 2^-40
// and leaves a tie that goes to 0x3C00, while a single rounding sees a value above the tie and
// gives 0x3C01.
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
  for (const auto& c : cases) EXPECT_EQ(f64_to_f16(c.v), c.bits) << c.v;
  // The sign is masked off, so this pins only the quiet bit and an empty payload.
  EXPECT_EQ(f64_to_f16(NAN) & 0x7FFF, 0x7E00);
}

TEST(FloatBits, BFloat16) {
  EXPECT_EQ(f32_to_bf16(std::bit_cast<float>(0x3F808000u)), 0x3F80);  // tie to even
  EXPECT_EQ(f32_to_bf16(std::bit_cast<float>(0x3F818000u)), 0x3F82);
  EXPECT_EQ(f32_to_bf16(std::bit_cast<float>(0x3F808001u)), 0x3F81);
  EXPECT_EQ(f32_to_bf16(std::bit_cast<float>(0x7F7FFFFFu)), 0x7F80);  // carries to infinity
  EXPECT_EQ(f32_to_bf16(std::bit_cast<float>(0xFF810000u)), 0xFFC1);  // NaN quieted
  EXPECT_EQ(std::bit_cast<uint32_t>(bf16_to_f32(0xFF81)), 0xFFC10000u);
  EXPECT_EQ(std::bit_cast<uint32_t>(bf16_to_f32(0x3F80)), 0x3F800000u);
  // Float32 drops 2^-30 first, leaving the tie between 0x3F80 and 0x3F81, which goes to even. A
  // single rounding would give 0x3F81, so this fixes the two-step behaviour, unlike f64_to_f16.
  EXPECT_EQ(f64_to_bf16(1 + 0x1p-8 + 0x1p-30), 0x3F80);  // two roundings
}

TEST(FloatBits, E4M3WideningAndNarrowing) {
  EXPECT_EQ(f8_to_f32(0x38), 1.0f);
  EXPECT_EQ(f8_to_f32(0xB8), -1.0f);
  // Exponent field 15 still holds finite values: (8 + 6) * 2^5 = 448. Only mantissa 7 there is
  // NaN, and there is no infinity.
  EXPECT_EQ(f8_to_f32(0x7E), 448.0f);
  EXPECT_EQ(f8_to_f32(0x01), 0x1p-9f);
  EXPECT_EQ(f8_to_f32(0x08), 0x1p-6f);
  EXPECT_TRUE(std::signbit(f8_to_f32(0x80)));
  EXPECT_TRUE(std::isnan(f8_to_f32(0xFF)) && !std::signbit(f8_to_f32(0xFF)));
  // Every code round-trips.
  for (unsigned c = 0; c < 256; ++c) {
    // NaN codes cannot round-trip: 0xFF widens to a positive NaN, so its sign is gone before
    // narrowing.
    if ((c & 0x7F) == 0x7F) continue;
    EXPECT_EQ(f64_to_f8(f8_to_f64(static_cast<uint8_t>(c))), c);
  }
  struct Case {
    double v;
    uint8_t code;
  };
  // Ties go to the even code, also across an exponent: 1.9375 lies midway between 1.875 (0x3F) and
  // 2.0 (0x40) and carries to 0x40. 400 lies between 384 (0x7C) and 416 (0x7D) and stays at 0x7C.
  const Case cases[] = {
      {465.0, 0x7E}, {INFINITY, 0x7E}, {-INFINITY, 0xFE}, {464.0, 0x7E}, {0.0009765625, 0x00},
      {0.00098, 0x01}, {-0.0005, 0x80}, {1.9375, 0x40}, {1.0625, 0x38}, {1.1875, 0x3A},
      {0.5 * 0x1p-9, 0x00}, {0.75 * 0x1p-9, 0x01}, {8 * 0x1p-9, 0x08}, {400.0, 0x7C},
  };
  for (const auto& c : cases) EXPECT_EQ(f64_to_f8(c.v), c.code) << c.v;
  EXPECT_EQ(f64_to_f8(-std::numeric_limits<double>::quiet_NaN()), 0xFF);
  EXPECT_EQ(f64_to_f8(std::numeric_limits<double>::quiet_NaN()), 0x7F);
}

TEST(FloatBits, E4M3Arithmetic) {
  EXPECT_EQ(e4m3_add(0x38, 0x30), 0x3C);
  EXPECT_EQ(e4m3_add(0x7E, 0x7E), 0x7E);
  EXPECT_EQ(e4m3_add(0x38, 0x18), 0x38);
  EXPECT_EQ(e4m3_add(0x39, 0x18), 0x3A);
  // 1/3 is about 10.67/32; the neighbours are 10/32 (0x2A) and 11/32 (0x2B), so it rounds up.
  EXPECT_EQ(e4m3_div(0x38, 0x44), 0x2B);
  EXPECT_EQ(e4m3_mul(0x01, 0x30), 0x00);
  EXPECT_EQ(e4m3_mul(0x81, 0x30), 0x80);
  // With no infinity in the format, an infinite quotient saturates to 448 with the sign of the
  // quotient.
  EXPECT_EQ(e4m3_div(0x38, 0x00), 0x7E);
  EXPECT_EQ(e4m3_div(0x38, 0x80), 0xFE);
  EXPECT_EQ(e4m3_div(0x00, 0x00), 0x7F);
  EXPECT_EQ(e4m3_add(0xFF, 0x38), 0x7F);
  EXPECT_EQ(e4m3_neg(0x00), 0x80);
  EXPECT_EQ(e4m3_neg(0x7F), 0xFF);
  // Negation is not a plain flip of the sign bit: a NaN of either sign gives 0xFF.
  EXPECT_EQ(e4m3_neg(0xFF), 0xFF);
}

}  // namespace
}  // namespace ondrel::fbits

namespace ondrel::fbits {
namespace {

// Independent references, decoding fields and comparing with the midpoints
// between neighbouring codes.
double ref_bf16_value(uint16_t b) {
  const int e = (b >> 7) & 0xFF, m = b & 0x7F;
  // Exponent 255 yields infinity whatever the mantissa, so callers must filter out NaN codes
  // first. 0x3F80 has e = 127 and m = 0, giving 128 * 2^-7 = 1.
  const double mag = e == 0 ? std::ldexp(m, -133) : e == 255 ? INFINITY : std::ldexp(128 + m, e - 134);
  return (b & 0x8000) != 0 ? -mag : mag;
}
uint16_t ref_bf16_round(float f) {
  const uint32_t u = std::bit_cast<uint32_t>(f);
  const uint16_t lo = static_cast<uint16_t>(u >> 16);  // truncated toward zero
  const double a = std::fabs(static_cast<double>(f));
  const double vlo = std::fabs(ref_bf16_value(lo));
  // The next magnitude; past the largest finite value, 2^128 stands for infinity.
  const double vhi = (lo & 0x7FFF) == 0x7F7F ? 0x1p128 : std::fabs(ref_bf16_value(static_cast<uint16_t>(lo + 1)));
  const double mid = (vlo + vhi) / 2;  // exact
  // Adding 1 to the code steps to the next magnitude under either sign, carrying from mantissa
  // into exponent and from 0x7F7F into infinity. An infinite input has a == mid and an even lo, so
  // it is returned unchanged.
  if (a > mid || (a == mid && (lo & 1) != 0)) return static_cast<uint16_t>(lo + 1);
  return lo;
}
double ref_e4m3_value(uint8_t c) {
  const int e = (c >> 3) & 0xF, m = c & 7;
  // NaN is not singled out: 0x7F decodes to 15 * 32 = 480, which lets the sweep below form the
  // midpoint 464 above the largest value.
  const double mag = e == 0 ? std::ldexp(m, -9) : std::ldexp(8 + m, e - 10);
  return (c & 0x80) != 0 ? -mag : mag;
}
uint8_t ref_e4m3_round(double v) {
  const uint8_t sign = std::signbit(v) ? 0x80 : 0x00;
  if (std::isnan(v)) return sign | 0x7F;
  const double a = std::fabs(v);
  if (a >= 448.0) return sign | 0x7E;  // saturates (448 .. 464 also rounds to 448)
  // Scans for the largest code whose value does not exceed a. The return for 448 and above ends
  // the scan at 0x7D at the latest. For 1.0625 it stops at 0x38; the midpoint to 1.125 is 1.0625
  // itself, and the even code stays.
  uint8_t c = 0;
  while (ref_e4m3_value(static_cast<uint8_t>(c + 1)) <= a) ++c;
  const double mid = (ref_e4m3_value(c) + ref_e4m3_value(static_cast<uint8_t>(c + 1))) / 2;  // exact
  if (a > mid || (a == mid && (c & 1) != 0)) ++c;
  return sign | c;
}

TEST(FloatBits, BFloat16AgainstFieldDecoding) {
  for (uint32_t i = 0; i < 65536; ++i) {
    const auto h = static_cast<uint16_t>(i);
    const float f = bf16_to_f32(h);
    if ((h & 0x7FFF) > 0x7F80) {
      ASSERT_EQ(std::bit_cast<uint32_t>(f), (i | 0x40u) << 16) << h;  // sign, payload, quiet bit
    } else {
      ASSERT_EQ(static_cast<double>(f), ref_bf16_value(h)) << h;
      // The value comparison treats -0 and +0 as equal, so the sign needs its own check.
      ASSERT_EQ(std::signbit(f), (h & 0x8000) != 0) << h;
    }
  }
  // Every float32 whose low 16 bits are one of a few patterns around the
  // rounding points, in every binade.
  for (uint32_t hi = 0; hi < (1u << 16); ++hi) {
    for (uint32_t lo : {0x0000u, 0x0001u, 0x7FFFu, 0x8000u, 0x8001u, 0xFFFFu, 0x5A5Au}) {
      const float f = std::bit_cast<float>((hi << 16) | lo);
      if (std::isnan(f)) continue;
      ASSERT_EQ(f32_to_bf16(f), ref_bf16_round(f)) << std::hex << ((hi << 16) | lo);
    }
  }
}

TEST(FloatBits, F16FromF64AgainstCompilerConversion) {
  std::mt19937_64 rng(13);
  auto check = [](double d) {
    const uint16_t ours = f64_to_f16(d);
    const auto ref = std::bit_cast<uint16_t>(static_cast<RefHalf>(d));
    if (std::isnan(d)) {
      // Payloads are not compared; any NaN code will do.
      ASSERT_TRUE((ours & 0x7FFF) > 0x7C00) << d;
    } else {
      ASSERT_EQ(ours, ref) << std::hexfloat << d;
    }
  };
  // Doubles near every binary16 value and midpoint, and random bits.
  for (uint32_t hi = 0; hi < (1u << 16); ++hi) {
    const float f = std::bit_cast<float>((hi << 16) | 0x8000u | (hi & 0x7FFFu));
    // The factor moves the value by less than float32 can resolve, so a conversion that passed
    // through float32 would turn values just past a tie back into ties.
    check(static_cast<double>(f) * (1.0 + 0x1p-40));
    check(static_cast<double>(f));
  }
  for (int k = 0; k < 1 << 20; ++k) check(std::bit_cast<double>(rng()));
  // The 53-bit integer is exact in a double and scales to below 1; the upper bound then runs from
  // 2^16 down to 2^-23, keeping the samples mostly in binary16's range, where random bit patterns
  // rarely fall.
  for (int k = 0; k < 1 << 20; ++k) check(std::ldexp(static_cast<double>(rng() >> 11), -53 - static_cast<int>(k % 40)) * 65536);
}

TEST(FloatBits, E4M3AgainstFieldDecoding) {
  for (uint32_t c = 0; c < 256; ++c) {
    const auto code = static_cast<uint8_t>(c);
    if ((c & 0x7F) == 0x7F) {
      // Both NaN codes must widen to this one positive pattern, with the top ten fraction bits
      // set, as in the float64 pattern below.
      EXPECT_EQ(std::bit_cast<uint32_t>(f8_to_f32(code)), 0x7FFFE000u);
      EXPECT_EQ(std::bit_cast<uint64_t>(f8_to_f64(code)), 0x7FFFFC0000000000ull);
      continue;
    }
    EXPECT_EQ(static_cast<double>(f8_to_f32(code)), ref_e4m3_value(code)) << c;
    EXPECT_EQ(f8_to_f64(code), ref_e4m3_value(code)) << c;
    EXPECT_EQ(std::signbit(f8_to_f64(code)), (c & 0x80) != 0) << c;
  }
  std::mt19937_64 rng(17);
  auto check = [](double d) { ASSERT_EQ(f64_to_f8(d), ref_e4m3_round(d)) << std::hexfloat << d; };
  // Every code's value, the midpoints and their neighbours, and random values
  // of every relevant magnitude.
  for (uint32_t c = 0; c < 0x7F; ++c) {
    const double v = ref_e4m3_value(static_cast<uint8_t>(c));
    const double mid = (v + ref_e4m3_value(static_cast<uint8_t>(c + 1))) / 2;
    for (double d : {v, mid, std::nextafter(mid, 0.0), std::nextafter(mid, 1e9)}) {
      check(d);
      check(-d);
    }
  }
  for (int k = 0; k < 1 << 18; ++k) {
    // The upper bounds run from 2^-12 to 2^11, covering underflow to zero, the subnormals and
    // saturation above 448.
    const double d = std::ldexp(static_cast<double>(rng() >> 11), -53 - 12 + static_cast<int>(k % 24));
    check((k & 1) != 0 ? -d : d);
    check(static_cast<double>(f8_to_f32(static_cast<uint8_t>(k))) * (1.0 + 0x1p-30));
  }
  for (double d : {double{INFINITY}, -double{INFINITY}, 1e300, -1e-300, 0.0, -0.0}) check(d);
  ASSERT_EQ(f32_to_f8(std::bit_cast<float>(0xFFC00000u)), 0xFF);
}

}  // namespace
}  // namespace ondrel::fbits


namespace ondrel::fbits {
namespace {

// Binary16 arithmetic through float32 is correctly rounded: compare with the
// exact double result rounded once.
TEST(FloatBits, F16ArithmeticIsCorrectlyRounded) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> code(0, 0xFFFF);
  auto ref = [](double v) { return std::bit_cast<uint16_t>(static_cast<RefHalf>(v)); };
  auto same = [](uint16_t a, uint16_t b) {
    const bool na = (a & 0x7FFF) > 0x7C00, nb = (b & 0x7FFF) > 0x7C00;
    // Any NaN matches any other; all other codes must agree exactly, so +0 and -0 differ.
    return na || nb ? na && nb : a == b;
  };
  for (int k = 0; k < 400000; ++k) {
    const auto a = static_cast<uint16_t>(code(rng));
    const auto b = static_cast<uint16_t>(code(rng));
    // Doubles hold sums, differences (at most 41 bits) and products (22 bits) of binary16 values
    // exactly. Quotients are rounded to 53 bits, well beyond the 2 * 11 + 2 = 24 at which a second
    // rounding to 11 bits can no longer change the result.
    const double x = f16_to_f64(a), y = f16_to_f64(b);
    ASSERT_TRUE(same(h_add(a, b), ref(x + y))) << std::hex << a << " + " << b;
    ASSERT_TRUE(same(h_sub(a, b), ref(x - y))) << std::hex << a << " - " << b;
    ASSERT_TRUE(same(h_mul(a, b), ref(x * y))) << std::hex << a << " * " << b;
    ASSERT_TRUE(same(h_div(a, b), ref(x / y))) << std::hex << a << " / " << b;
  }
}

}  // namespace
}  // namespace ondrel::fbits
