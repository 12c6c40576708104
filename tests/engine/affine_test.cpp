/*
 * Checks two element-wise kernels, multiply-and-add and power by a constant, over integer,
 * standard float and small float types. Parameters given as doubles are first converted to the
 * element type, then a kernel runs over a view of a buffer, and its output is compared with worked
 * values, bit patterns or a reference computed in the test. For float32 powers the reference comes
 * from vvpowf and vvpow, called on one element at a time. Each test builds its own inputs, so they
 * can run in any order.
 */
#include "ondrel/cpu_backend/unary/affine.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "ondrel/float_bits.hpp"
#include "platform/vecmath.hpp"
#include "unary_test_util.hpp"

namespace ondrel {
namespace {

using testing_util::b16;
using testing_util::gather;
using testing_util::view;

// Runs the kernel over the whole vector as one contiguous run. Both parameters pass through
// affine_param first, so a test's double is already truncated, limited or rounded to T before any
// arithmetic.
template <class T>
std::vector<T> aff(std::vector<T> v, double mul, double add) {
  return testing_util::std_vec(
      affine_kernel<T>(std::span<const T>(v), view({v.size()}, {1}), affine_param<T>(mul), affine_param<T>(add)));
}

TEST(Affine, IntegerParametersTruncateAndSaturate) {
  EXPECT_EQ(affine_param<uint8_t>(300.7), 255);
  EXPECT_EQ(affine_param<uint8_t>(-3.2), 0);
  EXPECT_EQ(affine_param<uint8_t>(7.9), 7);
  EXPECT_EQ(affine_param<uint8_t>(-1.5), 0);
  EXPECT_EQ(affine_param<uint8_t>(NAN), 0);
  EXPECT_EQ(affine_param<int8_t>(-200.0), -128);
  EXPECT_EQ(affine_param<int8_t>(100.9), 100);
  EXPECT_EQ(affine_param<uint32_t>(1e12), 4294967295u);
  EXPECT_EQ(affine_param<int32_t>(-1e12), INT32_MIN);
  EXPECT_EQ(affine_param<int64_t>(1e30), INT64_MAX);
  EXPECT_EQ(affine_param<int64_t>(-1e30), INT64_MIN);
  EXPECT_EQ(affine_param<int16_t>(-32768.9), -32768);
}

// Parameters saturate, but the arithmetic wraps: 200 * 2 = 400, less 256, is 144.
TEST(Affine, IntegersWrapAround) {
  EXPECT_EQ((aff<uint8_t>({200}, 2, 0)), (std::vector<uint8_t>{144}));
  // The multiplier -1.5 has already become 0 for an unsigned type, so the product is 0.
  EXPECT_EQ((aff<uint8_t>({200}, -1.5, 0)), (std::vector<uint8_t>{0}));
  EXPECT_EQ((aff<uint8_t>({1}, 1, 300.7)), (std::vector<uint8_t>{0}));  // 1 + 255 wraps
  // 100.9 truncates to 100, and 2 * 100 = 200 wraps to 200 - 256 = -56.
  EXPECT_EQ((aff<int8_t>({2}, 100.9, 0)), (std::vector<int8_t>{-56}));
  EXPECT_EQ((aff<int16_t>({30000}, 2, 5)), (std::vector<int16_t>{-5531}));
  EXPECT_EQ((aff<int32_t>({INT32_MAX}, 1, 1)), (std::vector<int32_t>{INT32_MIN}));
  // Doubling 2^63 - 1 wraps to -2, and adding 2 gives 0.
  EXPECT_EQ((aff<int64_t>({INT64_MAX}, 2, 2)), (std::vector<int64_t>{0}));
  EXPECT_EQ((aff<uint32_t>({4000000000u}, 2, 0)), (std::vector<uint32_t>{3705032704u}));
}

TEST(Affine, FloatsRoundTwiceNeverFused) {
  const float x = 1.0f + 0x1p-23f;
  // The exact product is 1 - 2^-46, which rounds to 1, so adding -1 leaves 0. A fused multiply-add
  // would keep the -2^-46 and fail here; the double case does the same with 2^-104.
  EXPECT_EQ((aff<float>({x}, 1.0 - 0x1p-23, -1.0))[0], 0.0f);
  const double xd = 1.0 + 0x1p-52;
  EXPECT_EQ((aff<double>({xd}, 1.0 - 0x1p-52, -1.0))[0], 0.0);
  EXPECT_EQ((aff<float>({3.0f}, 0.5, 0.25))[0], 1.75f);
}

TEST(Affine, Float16) {
  using F = ondrel::f16;
  const auto in = testing_util::bits_vec<F>({0x3C00, 0xBC00, 0x0000, 0x0001});
  // 70000 is beyond the f16 range and becomes infinity as a parameter. The inputs are 1, -1, 0 and
  // the smallest subnormal, so each nonzero one gives an infinity of its own sign.
  const auto r = affine_kernel<F>(std::span<const F>(in), view({4}, {1}), affine_param<F>(70000), affine_param<F>(0));
  EXPECT_EQ(b16(r[0]), 0x7C00);
  EXPECT_EQ(b16(r[1]), 0xFC00);
  // The sign bit is masked off, so a NaN of either sign passes.
  EXPECT_EQ(b16(r[2]) & 0x7FFF, 0x7E00);  // 0 * inf
  EXPECT_EQ(b16(r[3]), 0x7C00);
  // The largest finite f16 is 65504, and 65520 lies halfway to the next step, 65536. Just below
  // that point rounds down to 65504; the tie itself goes to infinity.
  EXPECT_EQ(b16(affine_param<F>(65519)), 0x7BFF);
  EXPECT_EQ(b16(affine_param<F>(65520)), 0x7C00);
  // Product rounded to f16 before the sum: 2049 * 1 -> 2048, + 1 -> 2049 -> 2048 (tie to even).
  const auto in2 = testing_util::bits_vec<F>({0x6800});  // 2048
  const auto r2 = affine_kernel<F>(std::span<const F>(in2), view({1}, {1}), affine_param<F>(1.0), affine_param<F>(1.0));
  EXPECT_EQ(b16(r2[0]), 0x6800);
}

TEST(Affine, BFloat16TwoRoundings) {
  using B = ondrel::bf16;
  const auto in = testing_util::bits_vec<B>({0x3F80});  // 1.0
  // 1.0 * 1.0078125 -> 1.0078125 (exact); + 2^-8 -> 1.01171875 ties to 1.015625.
  const auto r = affine_kernel<B>(std::span<const B>(in), view({1}, {1}), affine_param<B>(1.0078125),
                                  affine_param<B>(0x1p-8));
  EXPECT_EQ(b16(r[0]), 0x3F82);
  // 0.3 becomes 0.30078125 in bf16, the exponent the power test below expects.
  EXPECT_EQ(b16(affine_param<B>(0.3)), 0x3E9A);
}

TEST(Affine, E4M3Saturates) {
  using F8 = ondrel::f8e4m3;
  const auto in = testing_util::bits_vec<F8>({0x38});
  auto run = [&](double mul) {
    return b16(affine_kernel<F8>(std::span<const F8>(in), view({1}, {1}), affine_param<F8>(mul), affine_param<F8>(0))[0]);
  };
  // This format has no infinity, so 1000 and infinity both end at its largest value, 448 (0x7E).
  EXPECT_EQ(run(1000), 0x7E);
  EXPECT_EQ(run(INFINITY), 0x7E);
  EXPECT_EQ(run(NAN) & 0x7F, 0x7F);
  EXPECT_EQ(run(-3.0), 0xC4);
}

TEST(Affine, EveryViewForm) {
  std::vector<int32_t> bi(testing_util::kBufLen);
  std::vector<float> bf(testing_util::kBufLen);
  for (std::size_t i = 0; i < bi.size(); ++i) {
    bi[i] = static_cast<int32_t>(i) - 10;
    bf[i] = static_cast<float>(i) * 0.25f - 3.0f;
  }
  for (const auto& c : testing_util::view_cases()) {
    SCOPED_TRACE(c.name);
    const Layout l = view(c.dims, c.strides, c.offset);
    // The expected values come from the elements the view selects, gathered in its order, so a
    // wrong stride or offset shows up as a mismatch.
    auto wi = gather(bi, c.dims, c.strides, c.offset);
    for (auto& v : wi) v = v * 3 - 4;
    EXPECT_EQ(testing_util::std_vec(affine_kernel<int32_t>(std::span<const int32_t>(bi), l, 3, -4)), wi);
    auto wf = gather(bf, c.dims, c.strides, c.offset);
    for (auto& v : wf) v = v * 1.5f + 0.5f;
    EXPECT_EQ(testing_util::std_vec(affine_kernel<float>(std::span<const float>(bf), l, 1.5f, 0.5f)), wf);
    // Each element is one of the two float32 powers: the vector power with
    // the exponent rounded to float32 (whole groups of a run) or the float64
    // power with the exponent as given, rounded once (the rest).
    const auto xs = gather(bf, c.dims, c.strides, c.offset);
    const auto gp = powf_kernel<float>(std::span<const float>(bf), l, 1.7);
    // Stops the test on a wrong size, since the loop below indexes both vectors.
    ASSERT_EQ(gp.size(), xs.size());
    for (std::size_t i = 0; i < gp.size(); ++i) {
      float grouped;
      const float e = 1.7f;
      const int one = 1;
      // A lone element can stand for one inside a group, because the vector loops pad a short run
      // and put it through the same routine.
      vvpowf(&grouped, &e, &xs[i], &one);
      double wide_d;
      const double xd = xs[i], ed = 1.7;
      vvpow(&wide_d, &ed, &xd, &one);
      const float wide = static_cast<float>(wide_d);
      // NaN never equals itself, so negative bases, whose power 1.7 is NaN, need a check of their
      // own.
      if (std::isnan(wide)) EXPECT_TRUE(std::isnan(gp[i]));
      else EXPECT_TRUE(gp[i] == grouped || gp[i] == wide) << xs[i] << " ^ 1.7: " << gp[i];
    }
  }
}

// A contiguous float32 run: its whole groups of 32 take the float32 vector
// power (exponent rounded to float32), the last partial group the float64
// power rounded once; the split is by position in the run, not by value.
TEST(Power, Float32RunSplitsAtWholeGroups) {
  // 103 elements: three whole groups cover indices 0 to 95, and the last 7 form the partial group.
  constexpr std::size_t n = 32 * 3 + 7;
  std::vector<float> xs(n);
  // The bases run from 0.37 to about 93.5, all positive, so no result is NaN and EXPECT_EQ can
  // compare them.
  for (std::size_t i = 0; i < n; ++i) xs[i] = 0.37f + static_cast<float>(i) * 0.913f;
  const auto got = powf_kernel<float>(std::span<const float>(xs), view({n}, {1}), 1.7);
  ASSERT_EQ(got.size(), n);
  const int one = 1;
  const float ef = 1.7f;
  const double ed = 1.7;
  std::size_t differ = 0;
  for (std::size_t i = 0; i < n; ++i) {
    float grouped;
    vvpowf(&grouped, &ef, &xs[i], &one);
    double wide;
    const double xd = xs[i];
    vvpow(&wide, &ed, &xd, &one);
    const float want = i < 96 ? grouped : static_cast<float>(wide);
    EXPECT_EQ(got[i], want) << "element " << i;
    differ += grouped != static_cast<float>(wide);
  }
  EXPECT_GT(differ, 0u);  // the inputs tell the two powers apart
}

TEST(Power, ExponentRoundedToTheElementType) {
  using B = ondrel::bf16;
  using F = ondrel::f16;
  using F8 = ondrel::f8e4m3;
  const auto bin = testing_util::bits_vec<B>({0x4000, 0x4120});  // 2, 10
  const auto br = powf_kernel<B>(std::span<const B>(bin), view({2}, {1}), 0.3);
  // The expected value uses the rounded exponent, takes the power in float32 and rounds that to
  // bf16; the exact 0.3 is not used.
  EXPECT_EQ(b16(br[0]), fbits::f32_to_bf16(powf(2.0f, 0.30078125f)));
  EXPECT_EQ(b16(br[1]), fbits::f32_to_bf16(powf(10.0f, 0.30078125f)));
  const auto fin = testing_util::bits_vec<F>({0x4000});
  const auto fr = powf_kernel<F>(std::span<const F>(fin), view({1}, {1}), 0.1);
  EXPECT_EQ(b16(fr[0]), fbits::f32_to_f16(powf(2.0f, fbits::f16_to_f32(fbits::f64_to_f16(0.1)))));
  const auto f8in = testing_util::bits_vec<F8>({0x38, 0x40, 0x30});  // 1, 2, 0.5
  // The exponent 500 saturates to 448 first. Then 1 stays 1, 2^448 is held at the largest value,
  // and 0.5^448 is far below the smallest subnormal and rounds to 0.
  const auto f8r = powf_kernel<F8>(std::span<const F8>(f8in), view({3}, {1}), 500);  // exponent 448
  EXPECT_EQ(b16(f8r[0]), 0x38);
  EXPECT_EQ(b16(f8r[1]), 0x7E);  // saturates
  EXPECT_EQ(b16(f8r[2]), 0x00);
  const std::vector<double> d{2.0, -8.0};
  const auto dr = powf_kernel<double>(std::span<const double>(d), view({2}, {1}), 1.0 / 3.0);
  EXPECT_EQ(dr[0], std::pow(2.0, 1.0 / 3.0));
  // A negative base with a fractional exponent gives NaN, not the real cube root -2.
  EXPECT_TRUE(std::isnan(dr[1]));
}

TEST(Affine, EmptyViews) {
  const std::vector<double> b(8);
  // The zero extent appears alone, first, last and in the middle. The strides are nonzero, and a
  // stride of 9 would leave the 8-element buffer if any element were read.
  for (const Layout& l : {view({0}, {1}), view({0, 3}, {5, 1}), view({3, 0}, {5, 1}), view({2, 0, 2}, {9, 1, 3})}) {
    EXPECT_TRUE(affine_kernel<double>(std::span<const double>(b), l, 2.0, 1.0).empty());
    EXPECT_TRUE(powf_kernel<double>(std::span<const double>(b), l, 2.0).empty());
  }
}

}  // namespace
}  // namespace ondrel
