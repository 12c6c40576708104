// Row dot products and sums: fixed accumulation order and rounding rules.
#include "ondrel/cpu_backend/reductions/vec_dot.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "ondrel/float_bits.hpp"
#include "ondrel/panic.hpp"

namespace ondrel::cpu {
namespace {

// The schedule written out: eight four-lane fused accumulators per 32-value
// step, the pairwise reduction, then the tail in order.
float reference(const std::vector<float>& a, const std::vector<float>& b, std::size_t k) {
  float acc[8][4] = {};
  // Only whole steps go through the accumulators: k = 100 gives 3 steps, and elements 96 to 99 are
  // left for the tail.
  for (std::size_t s = 0; s < k / 32; ++s)
    for (int g = 0; g < 8; ++g)
      for (int l = 0; l < 4; ++l) acc[g][l] = std::fma(a[32 * s + 4 * g + l], b[32 * s + 4 * g + l], acc[g][l]);
  float r[4];
  // The bracketing matters because float addition is not associative and the tests compare bits.
  for (int l = 0; l < 4; ++l)
    r[l] = ((acc[0][l] + acc[1][l]) + (acc[2][l] + acc[3][l])) + ((acc[4][l] + acc[5][l]) + (acc[6][l] + acc[7][l]));
  float sum = (r[0] + r[1]) + (r[2] + r[3]);
  // The tail is written as a product and then a sum, unlike the fma in the steps.
  for (std::size_t i = k / 32 * 32; i < k; ++i) sum = sum + a[i] * b[i];
  return sum;
}

TEST(VecDot, FloatRowsFollowTheSchedule) {
  std::mt19937 gen(1);
  std::normal_distribution<float> d;
  // The lengths cover no input, tail only (1, 31), steps only (32, 64) and both: 33 leaves a tail
  // of one.
  for (std::size_t k : {0, 1, 31, 32, 33, 64, 100, 1000}) {
    std::vector<float> a(k), b(k);
    std::vector<uint16_t> ah(k), bh(k), ab(k), bb(k);
    for (std::size_t i = 0; i < k; ++i) {
      ah[i] = fbits::f32_to_f16(d(gen));
      bh[i] = fbits::f32_to_f16(d(gen));
      ab[i] = fbits::f32_to_bf16(d(gen));
      bb[i] = fbits::f32_to_bf16(d(gen));
      // The floats are the widened half values, so one reference result serves both the f32 and
      // the f16 kernel.
      a[i] = fbits::f16_to_f32(ah[i]);
      b[i] = fbits::f16_to_f32(bh[i]);
    }
    float got;
    vec_dot_f32(a.data(), b.data(), &got, k);
    EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(reference(a, b, k))) << k;
    vec_dot_f16(ah.data(), bh.data(), &got, k);
    EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(reference(a, b, k))) << k;
    for (std::size_t i = 0; i < k; ++i) {
      a[i] = fbits::bf16_to_f32(ab[i]);
      b[i] = fbits::bf16_to_f32(bb[i]);
    }
    vec_dot_bf16(ab.data(), bb.data(), &got, k);
    EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(reference(a, b, k))) << k;
    if (k >= 2) {
      // Both dots share b, and the second starts one element later in a; length k - 1 keeps that
      // one inside the buffer.
      const auto pair = f32_vec_dot_2(k - 1, a.data(), a.data() + 1, b.data());
      float one, two;
      vec_dot_f32(a.data(), b.data(), &one, k - 1);
      vec_dot_f32(a.data() + 1, b.data(), &two, k - 1);
      EXPECT_EQ(pair.first, one);
      EXPECT_EQ(pair.second, two);
    }
  }
}

TEST(VecDot, Bf16SumsTruncateStepsAndRoundTheTail) {
  // The bf16 spacing at 1 is 0.0078125 and b is 1.5 times that. Truncation keeps one spacing,
  // 1.0078125, in the 32-value step; in the last 8 the tie rounds to the even neighbour, 1.015625.
  std::vector<uint16_t> a(40, fbits::f32_to_bf16(1.0f)), b(40, fbits::f32_to_bf16(0.01171875f)), out(40);
  vec_add_bf16(a.data(), b.data(), out.data(), 40);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(fbits::bf16_to_f32(out[i]), 1.0078125f);
  for (int i = 32; i < 40; ++i) EXPECT_EQ(fbits::bf16_to_f32(out[i]), 1.015625f);
  a[35] = 0x7F81;  // signalling NaN in the tail comes out quiet
  vec_add_bf16(a.data(), b.data(), out.data(), 40);
  EXPECT_EQ(out[35], 0x7FC1);
  // 0.00048828125 is 2^-11, half the f16 spacing at 1. 0x7BFF is the largest finite f16, 65504, so
  // doubling it overflows to infinity, 0x7C00.
  std::vector<uint16_t> h1 = {fbits::f32_to_f16(1.0f), 0x7BFF}, h2 = {fbits::f32_to_f16(0.00048828125f), 0x7BFF},
                        ho(2);
  vec_add_f16(h1, h2.data(), ho.data());
  EXPECT_EQ(ho[0], fbits::f32_to_f16(1.0f));  // the tie rounds to even
  EXPECT_EQ(ho[1], 0x7C00);
}

TEST(VecDot, HalfRowConversions) {
  // 65520 lies halfway between 65504 and 65536 and so rounds to infinity, while 1e-8 is under half
  // the smallest f16 subnormal and becomes zero.
  std::vector<float> x = {1.0f, -2.5f, 65520.0f, NAN, 1e-8f};
  std::vector<uint16_t> h(5);
  f16_from_float(x, h);
  EXPECT_EQ(h[2], 0x7C00);
  // The mask covers the exponent and the quiet bit, so the NaN must come out quiet whatever its
  // sign or payload.
  EXPECT_EQ(h[3] & 0x7E00, 0x7E00);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(h[i], fbits::f32_to_f16(x[i]));
  std::vector<float> back(5);
  f16_to_float(h, back);
  EXPECT_EQ(back[1], -2.5f);
  // Four output slots for five inputs must panic.
  std::vector<uint16_t> short_out(4);
  EXPECT_THROW(f16_from_float(x, short_out), Panic);
}

}  // namespace
}  // namespace ondrel::cpu
