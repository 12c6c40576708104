// Block formats: byte layouts on fixed inputs, quantise/dequantise round
// trips, dot products against the dequantised values and their exact forms.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <random>
#include <vector>

#include "ondrel/float_bits.hpp"
#include "ondrel/panic.hpp"
#include "ondrel/quantized/k_quants.hpp"
#include "quantized/simd_codes.hpp"
#include "quantized/simd_dot.hpp"

namespace ondrel::quantized {
namespace {

// The fixed seed makes a row repeatable within one build. The standard library chooses how
// normal_distribution draws its values, so tests on these rows use tolerances or compare two
// results from the same row, never literal values.
std::vector<float> random_row(std::size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(gen);
  return v;
}

template <class B>
std::vector<uint8_t> bytes_of(const std::vector<B>& blocks) {
  // Copying whole objects lets two results be compared field by field at once, and also compares
  // NaN bit patterns, which a float comparison would call unequal.
  std::vector<uint8_t> out(blocks.size() * sizeof(B));
  std::memcpy(out.data(), blocks.data(), out.size());
  return out;
}

template <class B>
std::vector<float> round_trip(const std::vector<float>& x, std::size_t bs) {
  // bs is the number of values in one block, 32 or 256 here, and x must hold a whole number of
  // them: 4096 values give 128 or 16 blocks.
  std::vector<B> blocks(x.size() / bs);
  from_float(x, std::span<B>(blocks));
  std::vector<float> y(x.size());
  to_float(std::span<const B>(blocks), y);
  return y;
}

// Root of the squared error over the squared size of a, so the scale of the row cancels out. Row a
// must not be all zeros, since den would be 0.
float rel_rms(const std::vector<float>& a, const std::vector<float>& b) {
  double num = 0, den = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    num += (a[i] - b[i]) * double(a[i] - b[i]);
    den += double(a[i]) * a[i];
  }
  return static_cast<float>(std::sqrt(num / den));
}

// Quantising and dequantising keeps the values within each format's error.
TEST(QuantBlocks, RoundTripErrorPerFormat) {
  // One row serves all formats, so the limits can be compared: they loosen as the codes get
  // narrower, from 0.008 for the 8-bit blocks to 0.40 for BlockQ2K.
  const auto x = random_row(4096, 7);
  EXPECT_LT(rel_rms(x, round_trip<BlockQ4_0>(x, 32)), 0.12f);
  EXPECT_LT(rel_rms(x, round_trip<BlockQ4_1>(x, 32)), 0.10f);
  EXPECT_LT(rel_rms(x, round_trip<BlockQ5_0>(x, 32)), 0.06f);
  EXPECT_LT(rel_rms(x, round_trip<BlockQ5_1>(x, 32)), 0.05f);
  EXPECT_LT(rel_rms(x, round_trip<BlockQ8_0>(x, 32)), 0.008f);
  EXPECT_LT(rel_rms(x, round_trip<BlockQ8_1>(x, 32)), 0.008f);
  EXPECT_LT(rel_rms(x, round_trip<BlockQ8K>(x, 256)), 0.01f);
  EXPECT_LT(rel_rms(x, round_trip<BlockQ2K>(x, 256)), 0.40f);
  EXPECT_LT(rel_rms(x, round_trip<BlockQ3K>(x, 256)), 0.20f);
  EXPECT_LT(rel_rms(x, round_trip<BlockQ4K>(x, 256)), 0.10f);
  EXPECT_LT(rel_rms(x, round_trip<BlockQ5K>(x, 256)), 0.05f);
  EXPECT_LT(rel_rms(x, round_trip<BlockQ6K>(x, 256)), 0.025f);
}

TEST(QuantBlocks, ZeroBlocksOfTheLegacyFormats) {
  const std::vector<float> z(32, 0.0f);
  BlockQ4_0 q4;
  from_float(z, std::span(&q4, 1));
  EXPECT_EQ(fbits::f16_to_f32(q4.d), 0.0f);  // -0: max x (-1/8)
  // Each byte holds two codes of 8, the code that stands for zero: (8 - 8) times d is 0.
  for (auto b : q4.qs) EXPECT_EQ(b, 0x88);
  BlockQ5_0 q5;
  from_float(z, std::span(&q5, 1));
  EXPECT_EQ(fbits::f16_to_f32(q5.d), 0.0f);
  // Zero is code 16 in this format. Its low four bits, kept in qs, are 0 and its fifth bit, kept
  // in qh, is 1, hence zero bytes here and 0xFF below.
  for (auto b : q5.qs) EXPECT_EQ(b, 0);
  for (auto b : q5.qh) EXPECT_EQ(b, 0xFF);
  BlockQ8_1 q8;
  from_float(z, std::span(&q8, 1));
  EXPECT_EQ(q8.d, 0);
  EXPECT_EQ(q8.s, 0);
  // Starting from ones shows that to_float really wrote each value. The comparison with 0 accepts
  // either sign of zero.
  std::vector<float> y(32, 1.0f);
  to_float(std::span<const BlockQ5_0>(&q5, 1), y);
  for (float v : y) EXPECT_EQ(v, 0.0f);
}

TEST(QuantBlocks, ConstantBlockWithAMinimum) {
  const std::vector<float> c(32, 0.3f);
  BlockQ4_1 q;
  from_float(c, std::span(&q, 1));
  // With equal minimum and maximum the step is 0, so the codes carry nothing and m alone holds the
  // value, rounded to half precision.
  EXPECT_EQ(q.d, 0);
  EXPECT_EQ(q.m, fbits::f32_to_f16(0.3f));
  for (auto b : q.qs) EXPECT_EQ(b, 0);
}

TEST(QuantBlocks, Q4_0SaturatesTheOppositeSign) {
  std::vector<float> x(32, 0.0f);
  x[0] = 8.0f;   // first of largest magnitude: d = -1
  x[1] = -8.0f;  // saturates at 15
  BlockQ4_0 q;
  from_float(x, std::span(&q, 1));
  EXPECT_EQ(fbits::f16_to_f32(q.d), -1.0f);
  // A code is x / d + 8. For 8 that is 8 / -1 + 8 = 0; for -8 it is 16, one past the four-bit
  // limit, so it is held at 15 and decodes as (15 - 8) x -1 = -7.
  EXPECT_EQ(q.qs[0] & 0x0F, 0);
  EXPECT_EQ(q.qs[1] & 0x0F, 15);
  std::vector<float> y(32);
  to_float(std::span<const BlockQ4_0>(&q, 1), y);
  EXPECT_EQ(y[0], 8.0f);
  EXPECT_EQ(y[1], -7.0f);
  // Equal magnitudes of opposite sign: the earlier one sets the sign of d.
  std::swap(x[0], x[1]);
  from_float(x, std::span(&q, 1));
  EXPECT_EQ(fbits::f16_to_f32(q.d), 1.0f);
  BlockQ5_0 q5;
  from_float(x, std::span(&q5, 1));
  std::vector<float> y5(32);
  to_float(std::span<const BlockQ5_0>(&q5, 1), y5);
  // Five bits give d = -8 / -16 = 0.5. The first value takes code 0 and decodes exactly, while 8
  // would need code 32, is held at 31 and comes back as 15 x 0.5 = 7.5.
  EXPECT_EQ(y5[0], -8.0f);
  EXPECT_EQ(y5[1], 7.5f);
}

// Half floats between 2048 and 4096 are 2 apart, and ties go to the even neighbour. The sums are
// 16 x 127 + 17 = 2049, which drops to 2048, and 16 x 127 + 19 = 2051, which rises to 2052. An
// unrounded sum would miss both values.
TEST(QuantBlocks, Q8_1SumIsRoundedToHalfBeforeScaling) {
  for (auto [extra, want] : {std::pair{17.0f, 2048.0f}, std::pair{19.0f, 2052.0f}}) {
    std::vector<float> x(32, 0.0f);
    for (int i = 0; i < 16; ++i) x[i] = 127.0f;  // d = 1, quants equal the values
    x[16] = extra;
    BlockQ8_1 q;
    from_float(x, std::span(&q, 1));
    EXPECT_EQ(fbits::f16_to_f32(q.d), 1.0f);
    EXPECT_EQ(fbits::f16_to_f32(q.s), want);
  }
}

TEST(QuantBlocks, Q8KEdges) {
  // 300 values make one whole group of 256 and a remainder of 44, while two blocks are offered.
  std::vector<float> z(300, 0.0f);
  std::vector<BlockQ8K> b(2);
  // The fill pattern tells a block that was written from one that was not touched; the first must
  // turn to zero in each byte, its scale and sums included.
  std::memset(b.data(), 0x5A, sizeof(BlockQ8K) * 2);
  from_float(z, std::span(b));
  const auto bytes = bytes_of(b);
  for (std::size_t i = 0; i < sizeof(BlockQ8K); ++i) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(bytes[sizeof(BlockQ8K)], 0x5A);  // the partial second group is left alone
  // The largest magnitude quantises to -127 whatever its sign; d takes the
  // opposite sign.
  for (float c : {-3.0f, 3.0f}) {
    std::vector<float> x(256, c);
    from_float(x, std::span(b.data(), 1));
    for (auto q : b[0].qs) EXPECT_EQ(q, -127);
    // Each entry sums 16 neighbouring codes: 16 x -127 = -2032.
    for (auto s : b[0].bsums) EXPECT_EQ(s, -2032);
    EXPECT_EQ(std::signbit(b[0].d), c > 0);
  }
}

TEST(QuantBlocks, KZeroBytesDecode) {
  std::vector<float> y(256, 1.0f);
  // The argument only carries the block type; its bytes are cleared before decoding. The sign bit
  // needs its own check because -0 compares equal to 0.
  auto check = [&](auto block, bool negative) {
    std::memset(&block, 0, sizeof block);
    to_float(std::span<const decltype(block)>(&block, 1), y);
    for (float v : y) {
      EXPECT_EQ(v, 0.0f);
      EXPECT_EQ(std::signbit(v), negative);
    }
  };
  check(BlockQ2K{}, false);
  check(BlockQ3K{}, false);
  check(BlockQ4K{}, false);
  check(BlockQ5K{}, false);
  // A stored code of 0 means -32 here, and -32 times a zero scale gives -0.
  check(BlockQ6K{}, true);
}

TEST(QuantBlocks, KQuantisersOfZeroAndConstantBlocks) {
  const std::vector<float> z(256, 0.0f), c(256, 0.7f);
  // Looking at raw bytes covers scales, codes and half floats in one go, without naming the fields
  // of each format.
  auto all_zero = [](const auto& block) {
    const auto* p = reinterpret_cast<const uint8_t*>(&block);
    for (std::size_t i = 0; i < sizeof block; ++i)
      if (p[i] != 0) return false;
    return true;
  };
  BlockQ2K q2;
  BlockQ3K q3;
  BlockQ4K q4;
  BlockQ5K q5;
  BlockQ6K q6;
  from_float(z, std::span(&q2, 1));
  from_float(z, std::span(&q3, 1));
  from_float(z, std::span(&q4, 1));
  from_float(z, std::span(&q5, 1));
  from_float(z, std::span(&q6, 1));
  EXPECT_TRUE(all_zero(q2));
  EXPECT_TRUE(all_zero(q3));
  EXPECT_TRUE(all_zero(q4));
  EXPECT_TRUE(all_zero(q5));
  // 0x8000 is -0 as a half float. It is the one nonzero field of this block, so it is cleared
  // before the byte check below.
  EXPECT_EQ(q6.d, 0x8000);
  q6.d = 0;
  EXPECT_TRUE(all_zero(q6));
  from_float(c, std::span(&q2, 1));
  from_float(c, std::span(&q4, 1));
  from_float(c, std::span(&q5, 1));
  EXPECT_TRUE(all_zero(q2));
  EXPECT_TRUE(all_zero(q4));
  EXPECT_TRUE(all_zero(q5));
}

TEST(QuantBlocks, KScaleCodePacking) {
  BlockQ3K q3{};
  // The low nibbles give 1 to scales 0 to 7 and the high nibbles give 2 to scales 8 to 15.
  for (int i = 0; i < 8; ++i) q3.scales[i] = 0x21;
  // 0xE4 is 11 10 01 00 in binary: from the low end, two top bits each for scales i, i + 4, i + 8
  // and i + 12. They add 0, 16, 32 and 48, so scale 4 is 1 + 16 = 17 and scale 12 is 2 + 48 = 50.
  for (int i = 8; i < 12; ++i) q3.scales[i] = 0xE4;
  q3.d = fbits::f32_to_f16(1.0f);
  // With its high bit set a code counts from 0 up, and without it from -4, so the low bits 01
  // decode to 1 and each output equals its scale less 32.
  std::memset(q3.hmask, 0xFF, sizeof q3.hmask);
  for (auto& b : q3.qs) b = 0x55;  // every code 1
  std::vector<float> y(256);
  to_float(std::span<const BlockQ3K>(&q3, 1), y);
  EXPECT_EQ(y[0], 1.0f - 32.0f);     // k_0 = 1
  EXPECT_EQ(y[64], 17.0f - 32.0f);   // k_4 = 17
  EXPECT_EQ(y[128], 34.0f - 32.0f);  // k_8 = 34
  EXPECT_EQ(y[192], 50.0f - 32.0f);  // k_12 = 50

  BlockQ4K q4{};
  q4.d = fbits::f32_to_f16(1.0f);
  q4.dmin = fbits::f32_to_f16(1.0f);
  q4.scales[0] = 0xC0;  // top bits of sc_4
  q4.scales[4] = 0x80;  // top bits of m_4
  q4.scales[8] = 0x53;  // sc_4 low 3, m_4 low 5
  std::memset(q4.qs, 0x11, sizeof q4.qs);
  to_float(std::span<const BlockQ4K>(&q4, 1), y);
  // Position 128 opens the fifth group of 32. Its scale is 3 + 48 = 51 and its minimum 5 + 32 =
  // 37, so code 1 gives 51 - 37 = 14. Group 0 has neither, which the next line checks.
  EXPECT_EQ(y[128], (3.0f + 48.0f) * 1.0f - (5.0f + 32.0f));
  EXPECT_EQ(y[0], 0.0f);

  BlockQ6K q6{};
  // The low nibble belongs to position 0 and the high nibble to position 64, so the two expected
  // values differ by one code.
  q6.ql[0] = 0x21;
  q6.d = fbits::f32_to_f16(1.0f);
  for (auto& s : q6.scales) s = 1;
  to_float(std::span<const BlockQ6K>(&q6, 1), y);
  EXPECT_EQ(y[0], 1.0f - 32.0f);
  EXPECT_EQ(y[64], 2.0f - 32.0f);

  BlockQ5K q5{};
  q5.d = fbits::f32_to_f16(1.0f);
  // The first four bytes set scales 0 to 3; bytes 8 to 11 set the low nibbles of scales 4 to 7.
  // The minimums stay 0, so a decoded value is simply its code.
  q5.scales[0] = q5.scales[1] = q5.scales[2] = q5.scales[3] = 1;
  q5.scales[8] = q5.scales[9] = q5.scales[10] = q5.scales[11] = 1;
  // Bits 0, 1 and 2 are the fifth bits of positions 0, 32 and 64, giving code 16 each; bit 3, for
  // position 96, stays clear. Bit 7 of byte 31 belongs to position 7 x 32 + 31 = 255.
  q5.qh[0] = 0x07;
  q5.qh[31] = 0x80;
  to_float(std::span<const BlockQ5K>(&q5, 1), y);
  EXPECT_EQ(y[0], 16.0f);
  EXPECT_EQ(y[32], 16.0f);
  EXPECT_EQ(y[64], 16.0f);
  EXPECT_EQ(y[96], 0.0f);
  EXPECT_EQ(y[255], 16.0f);
}

TEST(QuantBlocks, PartialOutputsAndInputsAreLeftAlone) {
  const auto x = random_row(512, 3);
  std::vector<BlockQ4K> b(2);
  from_float(x, std::span(b));
  // Room for one whole group and 44 more values, which must keep their 42.
  std::vector<float> y(300, 42.0f);
  to_float(std::span<const BlockQ4K>(b), y);
  EXPECT_EQ(y[256], 42.0f);
  std::vector<BlockQ4K> two(2);
  std::memset(two.data(), 0x33, sizeof(BlockQ4K) * 2);
  from_float(std::span(x.data(), 300), std::span(two));
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&two[1])[0], 0x33);
  std::vector<BlockQ6K> six(2);
  // Unlike BlockQ4K above, these formats refuse the mismatch: 300 values against two blocks of 256
  // here, and 64 values against three blocks of 32 below.
  EXPECT_THROW(from_float(std::span(x.data(), 300), std::span(six)), Panic);
  EXPECT_THROW(to_float(std::span<const BlockQ6K>(six), std::span(y.data(), 300)), Panic);
  std::vector<BlockQ4_0> q4(3);
  EXPECT_THROW(from_float(std::span(x.data(), 64), std::span(q4)), Panic);
}

// A dot product equals the dot of the dequantised rows up to rounding.
template <class B, class P>
void check_dot(std::size_t n, float tol) {
  const auto w = random_row(n, 11), a = random_row(n, 12);
  // The block length is told from the struct size: the largest 32-value block is 32 code bytes
  // plus two half floats, 36 bytes, and the K blocks are larger.
  std::vector<B> wb(n / (sizeof(B) <= 36 ? 32 : 256));
  std::vector<P> ab(n / (sizeof(P) <= 36 ? 32 : 256));
  from_float(w, std::span(wb));
  from_float(a, std::span(ab));
  std::vector<float> wd(n), ad(n);
  to_float(std::span<const B>(wb), wd);
  to_float(std::span<const P>(ab), ad);
  // The reference is summed in double from the decoded rows, so the quantisation error itself is
  // on both sides and only the arithmetic of vec_dot is under test.
  double ref = 0;
  for (std::size_t i = 0; i < n; ++i) ref += double(wd[i]) * ad[i];
  const float got = vec_dot(n, std::span<const B>(wb), std::span<const P>(ab));
  // The tolerance grows with the root of the length: for 1024 values it is 32 x tol, so 1e-4
  // allows 0.0032.
  EXPECT_NEAR(got, ref, tol * std::sqrt(double(n))) << typeid(B).name();
}

TEST(QuantBlocks, DotsMatchTheDequantisedRows) {
  check_dot<BlockQ4_0, BlockQ8_0>(1024, 1e-4f);
  check_dot<BlockQ4_1, BlockQ8_1>(1024, 2e-3f);
  check_dot<BlockQ5_0, BlockQ8_0>(1024, 1e-4f);
  check_dot<BlockQ5_1, BlockQ8_1>(1024, 2e-3f);
  check_dot<BlockQ8_0, BlockQ8_0>(1024, 1e-4f);
  check_dot<BlockQ8_1, BlockQ8_1>(1024, 1e-4f);
  check_dot<BlockQ8K, BlockQ8K>(1024, 1e-4f);
  check_dot<BlockQ2K, BlockQ8K>(1024, 1e-4f);
  check_dot<BlockQ3K, BlockQ8K>(1024, 1e-4f);
  check_dot<BlockQ4K, BlockQ8K>(1024, 1e-4f);
  check_dot<BlockQ5K, BlockQ8K>(1024, 1e-4f);
  check_dot<BlockQ6K, BlockQ8K>(1024, 1e-4f);
}

template <class B, class P>
void check_dot4(std::size_t bs) {
  const std::size_t n = 4 * bs;
  std::vector<std::vector<B>> rows(4, std::vector<B>(n / bs));
  // Each row gets its own seed, so results returned in the wrong order would show up.
  for (int r = 0; r < 4; ++r) from_float(random_row(n, 20 + r), std::span(rows[r]));
  std::vector<P> a(n / bs);
  from_float(random_row(n, 30), std::span(a));
  const auto four = vec_dot_4(n, std::span<const B>(rows[0]), std::span<const B>(rows[1]),
                              std::span<const B>(rows[2]), std::span<const B>(rows[3]), std::span<const P>(a));
  // The bits are compared, not the values, so the four-row form must round exactly as the
  // single-row form does; even a different order of additions could fail here.
  for (int r = 0; r < 4; ++r)
    EXPECT_EQ(std::bit_cast<uint32_t>(four[r]),
              std::bit_cast<uint32_t>(vec_dot(n, std::span<const B>(rows[r]), std::span<const P>(a))));
}

TEST(QuantBlocks, FourRowDotsEqualSingleRowDots) {
  check_dot4<BlockQ8_0, BlockQ8_0>(32);
  check_dot4<BlockQ4K, BlockQ8K>(256);
  check_dot4<BlockQ6K, BlockQ8K>(256);
}

TEST(QuantBlocks, KDotEdges) {
  std::vector<BlockQ4K> two(2);
  std::vector<BlockQ8K> one(1);
  from_float(random_row(512, 5), std::span(two));
  from_float(random_row(256, 6), std::span(one));
  // With two blocks on one side and one on the other, only the matched pair counts, and the result
  // equals the dot of the first 256 values.
  EXPECT_EQ(vec_dot(512, std::span<const BlockQ4K>(two), std::span<const BlockQ8K>(one)),
            vec_dot(256, std::span<const BlockQ4K>(two.data(), 1), std::span<const BlockQ8K>(one)));
  EXPECT_EQ(vec_dot(0, std::span<const BlockQ4K>(), std::span<const BlockQ8K>()), 0.0f);
  // Q2K scale 0, min 1: only the running min term remains.
  BlockQ2K q2{};
  // The low nibble is the scale, 0, and the high nibble the minimum, 1.
  std::memset(q2.scales, 0x10, sizeof q2.scales);
  q2.d = fbits::f32_to_f16(1.0f);
  q2.dmin = fbits::f32_to_f16(0.5f);
  int total = 0;
  for (int p = 0; p < 256; ++p) total += one[0].qs[p];
  // The expected value repeats the order of the float operations, the minimum term first and the
  // code term, here 0, after it, because the match is exact.
  EXPECT_EQ(vec_dot(256, std::span<const BlockQ2K>(&q2, 1), std::span<const BlockQ8K>(one)),
            (0.0f - (one[0].d * 0.5f) * static_cast<float>(total)) + (one[0].d * 1.0f) * 0.0f);
  // Q6K with every code -32 and scales 1.
  BlockQ6K q6{};
  q6.d = fbits::f32_to_f16(0.25f);
  for (auto& s : q6.scales) s = 1;
  // All code bits are 0, which means -32, so the integer sum is -32 x total and a single float
  // product follows.
  EXPECT_EQ(vec_dot(256, std::span<const BlockQ6K>(&q6, 1), std::span<const BlockQ8K>(one)),
            (0.25f * one[0].d) * static_cast<float>(-32 * total));
}

// The lane-accumulated Q4_0 dot sums four lanes of positions.
TEST(QuantBlocks, Q4_0DotLaneOrder) {
  // Small whole numbers, -3 to 3 and -5 to 5, with periods 7 and 11 so that the lanes receive
  // different sums.
  std::vector<float> w(64), a(64);
  for (int i = 0; i < 64; ++i) {
    w[i] = (i % 7) - 3.0f;
    a[i] = ((i * 5) % 11) - 5.0f;
  }
  std::vector<BlockQ4_0> wb(2);
  std::vector<BlockQ8_0> ab(2);
  from_float(w, std::span(wb));
  from_float(a, std::span(ab));
  float s[4] = {0, 0, 0, 0};
  for (int b = 0; b < 2; ++b) {
    int lane[4] = {0, 0, 0, 0};
    for (int p = 0; p < 32; ++p) {
      // The low nibbles hold positions 0 to 15 and the high nibbles positions 16 to 31.
      const int q = p < 16 ? (wb[b].qs[p] & 15) : (wb[b].qs[p - 16] >> 4);
      // Neighbouring pairs share a lane: positions 0 and 1 go to lane 0, 6 and 7 to lane 3, and 8
      // starts again at lane 0. Lane sums are integers and so exact; rounding begins when they are
      // scaled.
      lane[(p % 8) / 2] += (q - 8) * ab[b].qs[p];
    }
    const float f = fbits::f16_to_f32(wb[b].d) * fbits::f16_to_f32(ab[b].d);
    for (int k = 0; k < 4; ++k) s[k] = s[k] + static_cast<float>(lane[k]) * f;
  }
  // The lanes are added in pairs. Adding them one after another could round differently and break
  // the exact comparison.
  EXPECT_EQ(vec_dot(64, std::span<const BlockQ4_0>(wb), std::span<const BlockQ8_0>(ab)), (s[0] + s[1]) + (s[2] + s[3]));
  // 96 values need three blocks and only two exist; this format refuses, where the K formats
  // stopped at the shorter side.
  EXPECT_THROW(vec_dot(96, std::span<const BlockQ4_0>(wb), std::span<const BlockQ8_0>(ab)), Panic);
}

TEST(QuantBlocks, ImportanceWeightedQuantisers) {
  // Q6K weighted by x^2 equals the plain quantiser.
  const auto x = random_row(256, 9);
  std::vector<float> imp(256);
  for (int i = 0; i < 256; ++i) imp[i] = x[i] * x[i];
  BlockQ6K plain, weighted;
  from_float(x, std::span(&plain, 1));
  from_float_imatrix(x, std::span(&weighted, 1), imp, 256);
  EXPECT_EQ(std::memcmp(&plain, &weighted, sizeof plain), 0);
  // Rows of 512 alternate between the two halves of the importance row.
  const auto xs = random_row(1024, 10);
  std::vector<float> imp2(512, 1.0f);
  // The second half holds 0.5, 1.5 and 2.5 while the first is all ones, so picking the wrong half
  // changes the weighting.
  for (int i = 256; i < 512; ++i) imp2[i] = (i % 3) + 0.5f;
  std::vector<BlockQ4K> whole(4), single(1);
  from_float_imatrix(xs, std::span(whole), imp2, 512);
  for (int t = 0; t < 4; ++t) {
    // Blocks 0 and 2 start a row and take the first half of the weights; blocks 1 and 3 take the
    // second. Each is quantised alone as a 256-value row and must match its block from the whole
    // run.
    from_float_imatrix(std::span(xs.data() + 256 * t, 256), std::span(single), std::span(imp2.data() + 256 * (t % 2), 256),
                       256);
    EXPECT_EQ(std::memcmp(&single[0], &whole[t], sizeof(BlockQ4K)), 0) << t;
  }
  // Weighted quantisers of every K format keep the values close.
  std::vector<float> ones(256, 1.0f), y(1024);
  // The argument serves only to pick the block type. One row of 256 equal weights is reused for
  // the four rows of xs.
  auto check = [&](auto tag, float tol) {
    using B = decltype(tag);
    std::vector<B> b(4);
    from_float_imatrix(xs, std::span(b), ones, 256);
    to_float(std::span<const B>(b), y);
    EXPECT_LT(rel_rms(xs, y), tol) << typeid(B).name();
  };
  check(BlockQ2K{}, 0.40f);
  check(BlockQ3K{}, 0.20f);
  check(BlockQ4K{}, 0.10f);
  check(BlockQ5K{}, 0.05f);
  check(BlockQ6K{}, 0.025f);
  EXPECT_THROW(from_float_imatrix(xs, std::span(single), std::span(ones.data(), 100), 256), Panic);
}

}  // namespace
}  // namespace ondrel::quantized

namespace ondrel::quantized {
namespace {

// Blocks of random bytes with finite half scales: every code, including the
// extreme quants, appears.
template <class B>
std::vector<B> random_blocks(std::size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<B> v(n);
  auto* p = reinterpret_cast<uint8_t*>(v.data());
  for (std::size_t i = 0; i < n * sizeof(B); ++i) p[i] = static_cast<uint8_t>(gen());
  return v;
}
// Random bytes may form an infinite or NaN scale, and a sum containing NaN has no dependable bit
// pattern to compare.
template <class B>
void finite_scales(std::vector<B>& v) {
  // The mask clears the sign and the top exponent bit, and also the lowest exponent bit. The
  // largest result, 0x3BFF, lies just below 1, so neither infinity nor NaN can remain.
  for (auto& b : v) b.d = static_cast<uint16_t>(b.d & 0x3BFF);  // |d| < 1
}

TEST(QuantBlocks, VectorFormsEqualTheScalarForms) {
  // Counts from 1 to 9 cover odd and even numbers of blocks, so a loop that takes several blocks
  // at a time also meets its leftovers.
  for (std::size_t nb = 1; nb <= 9; ++nb) {
    auto x4 = random_blocks<BlockQ4_0>(nb, 1 + nb);
    auto x8 = random_blocks<BlockQ8_0>(nb, 2 + nb);
    auto y8 = random_blocks<BlockQ8_0>(nb, 3 + nb);
    finite_scales(x4);
    finite_scales(x8);
    finite_scales(y8);
    auto xk = random_blocks<BlockQ4K>(nb, 4 + nb);
    auto x5 = random_blocks<BlockQ5K>(nb, 5 + nb);
    auto x6 = random_blocks<BlockQ6K>(nb, 6 + nb);
    auto yk = random_blocks<BlockQ8K>(nb, 7 + nb);
    // 0x3800 is 0.5 as a half float, exact in float, which keeps the K scales finite.
    for (auto& b : xk) b.d = b.dmin = 0x3800;
    for (auto& b : x5) b.d = b.dmin = 0x3800;
    for (auto& b : x6) b.d = 0x3800;
    for (auto& b : yk) b.d = 0.5f;
    auto all = [&] {
      return std::vector<float>{vec_dot(32 * nb, std::span<const BlockQ4_0>(x4), std::span<const BlockQ8_0>(y8)),
                                vec_dot(32 * nb, std::span<const BlockQ8_0>(x8), std::span<const BlockQ8_0>(y8)),
                                vec_dot(0, std::span<const BlockQ4K>(xk), std::span<const BlockQ8K>(yk)),
                                vec_dot(0, std::span<const BlockQ5K>(x5), std::span<const BlockQ8K>(yk)),
                                vec_dot(0, std::span<const BlockQ6K>(x6), std::span<const BlockQ8K>(yk))};
    };
    // The switch selects the code path for the calls that follow, so both runs use the same
    // blocks. The scalar run comes first and the switch is left on afterwards.
    simd::set_enabled_for_testing(false);
    const auto scalar = all();
    simd::set_enabled_for_testing(true);
    const auto vector = all();
    for (std::size_t i = 0; i < scalar.size(); ++i)
      EXPECT_EQ(std::bit_cast<uint32_t>(scalar[i]), std::bit_cast<uint32_t>(vector[i])) << nb << " " << i;
  }
}


// The dequantisers' vector forms give the scalar values bit for bit, on
// blocks of random bytes: every scale, the infinite and NaN ones included.
TEST(QuantBlocks, VectorDequantisersEqualTheScalarForms) {
  // 1100 blocks: long runs, written past the caches where the output is
  // aligned (at 16 floats) and through them otherwise.
  for (std::size_t nb : {1, 2, 7, 64, 1100}) {
    auto x4 = random_blocks<BlockQ4_0>(nb, 11 + static_cast<uint32_t>(nb));
    auto x8 = random_blocks<BlockQ8_0>(nb, 12 + static_cast<uint32_t>(nb));
    x4[0].d = 0x7C00;  // an infinite scale
    x8[0].d = 0xFE01;  // a NaN with a payload
    // With a single block this replaces the infinite scale set above, so the infinity is tested
    // only from two blocks up.
    x4[nb - 1].d = 0x7D01;  // a signalling NaN
    x8[nb - 1].d = 0xFC10;  // a signalling NaN, negative
    auto all = [&](std::size_t shift, bool read_soon) {
      // The 32 spare floats cover the worst case: up to 15 skipped for alignment plus a shift of
      // 8.
      std::vector<float> held(64 * nb + 32);
      // Moves y to the next 64-byte boundary and then adds the shift. If the buffer starts 4
      // floats past a boundary, 12 are skipped; if it is already aligned, the outer remainder
      // makes the skip 0 instead of 16.
      float* y = held.data() + (16 - reinterpret_cast<std::uintptr_t>(held.data()) / sizeof(float) % 16) % 16 + shift;
      simd::scale_codes(x4.data(), nb, y, read_soon);
      simd::scale_codes(x8.data(), nb, y + 32 * nb, read_soon);
      // Bytes are compared because the NaN scales yield NaN outputs, which never compare equal as
      // floats.
      return bytes_of(std::vector<float>(y, y + 64 * nb));
    };
    simd::set_enabled_for_testing(false);
    // One scalar run is the reference for all six combinations of shift and read_soon, so neither
    // may influence the values.
    const auto scalar = all(0, true);
    simd::set_enabled_for_testing(true);
    for (std::size_t shift : {0, 1, 8})
      for (bool read_soon : {false, true}) EXPECT_EQ(scalar, all(shift, read_soon)) << nb << " " << shift;
  }
}


// The quantisers' vector code conversions give the scalar codes byte for
// byte, on values that hit the rounding ties, the saturations, zeros,
// infinities and NaN.
template <class B>
std::vector<uint8_t> quantized_bytes(const std::vector<float>& x) {
  std::vector<B> blocks(x.size() / 32);
  from_float(x, std::span<B>(blocks));
  return bytes_of(blocks);
}

TEST(QuantBlocks, VectorQuantisersEqualTheScalarForms) {
  // Forty blocks; those from 20 on keep their plain random values.
  std::vector<float> x = random_row(32 * 40, 17, 3.0f);
  const float special[] = {0.5f, -0.5f, 1.5f, -2.5f, 0.0f, -0.0f, INFINITY, -INFINITY, NAN, -NAN,
                           1e30f, -1e30f, 1e-40f, -1e-40f, 127.5f, -128.5f, 8.5f, -8.5f, 16.5f, 65504.0f};
  // Blocks 0 .. 9 mix the special values into random ones; blocks 10 .. 13
  // are constant, block 14 all zeros, blocks 15 .. 19 half-integral steps.
  for (std::size_t i = 0; i < 10 * 32; i += 3) x[i] = special[(i / 3) % std::size(special)];
  // The constants are -2.25, -1.25, -0.25 and 0.75, so blocks with a zero range occur with either
  // sign.
  for (std::size_t b = 10; b < 14; ++b)
    for (std::size_t p = 0; p < 32; ++p) x[32 * b + p] = static_cast<float>(b) - 12.25f;
  for (std::size_t p = 0; p < 32; ++p) x[32 * 14 + p] = 0.0f;
  // The factors 1 to 5 stretch the same ramp, from -15.5 to 15.5 up to -77.5 to 77.5.
  for (std::size_t b = 15; b < 20; ++b)
    for (std::size_t p = 0; p < 32; ++p) x[32 * b + p] = (static_cast<float>(p) - 15.5f) * static_cast<float>(b - 14);
  auto all = [&] {
    return std::vector<std::vector<uint8_t>>{quantized_bytes<BlockQ4_0>(x), quantized_bytes<BlockQ4_1>(x),
                                             quantized_bytes<BlockQ5_0>(x), quantized_bytes<BlockQ5_1>(x),
                                             quantized_bytes<BlockQ8_0>(x), quantized_bytes<BlockQ8_1>(x)};
  };
  simd::set_enabled_for_testing(false);
  const auto scalar = all();
  simd::set_enabled_for_testing(true);
  const auto vector = all();
  for (std::size_t f = 0; f < scalar.size(); ++f) EXPECT_EQ(scalar[f], vector[f]) << "format " << f;
}

// The rounding conversion alone, on products that land on every tie near
// zero and near the byte ends, past them, at the edge of exact halves
// (2^23 - 0.5), on infinities, NaN, zeros and denormals: the vector form
// gives the scalar codes byte for byte.
TEST(QuantBlocks, VectorRoundingEqualsTheScalarForm) {
  std::vector<float> x;
  // Halves from -130 to 130, which reaches past both ends of a signed byte.
  for (int t = -260; t <= 260; ++t) x.push_back(0.5f * static_cast<float>(t));
  // 0.49999997 is the largest float below one half: adding 0.5 to it in float gives 1, so rounding
  // by adding a half and truncating would be caught. 2147483648 is the first float too large for a
  // 32-bit integer, and -2147483904 the first too small.
  const float edge[] = {8388607.5f, -8388607.5f, 8388608.0f, 0.49999997f, -0.49999997f, 1e10f, -1e10f,
                        INFINITY,   -INFINITY,   NAN,        -NAN,        0.0f,         -0.0f, 1e-45f,
                        -1e-45f,    2147483648.0f, -2147483904.0f, 127.49999f, -128.49998f};
  x.insert(x.end(), std::begin(edge), std::end(edge));
  std::mt19937 gen(29);
  // Random values top the list up to 1024, a multiple of 32, because each conversion call below
  // handles 32 values.
  std::uniform_real_distribution<float> wide(-300.0f, 300.0f);
  while (x.size() % 32 != 0 || x.size() < 1024) x.push_back(wide(gen));
  // 1 and -1 keep the exact ties, 0.5 and 3 move them to other inputs, and 1/3 gives products that
  // are themselves rounded.
  for (const float id : {1.0f, 0.5f, 3.0f, -1.0f, 1.0f / 3.0f}) {
    std::vector<int8_t> scalar(x.size()), vector(x.size());
    simd::set_enabled_for_testing(false);
    for (std::size_t i = 0; i < x.size(); i += 32) simd::round_codes_s8(x.data() + i, id, scalar.data() + i);
    simd::set_enabled_for_testing(true);
    for (std::size_t i = 0; i < x.size(); i += 32) simd::round_codes_s8(x.data() + i, id, vector.data() + i);
    for (std::size_t i = 0; i < x.size(); ++i)
      ASSERT_EQ(scalar[i], vector[i]) << "x " << x[i] << " id " << id << " at " << i;
  }
}

}  // namespace
}  // namespace ondrel::quantized
