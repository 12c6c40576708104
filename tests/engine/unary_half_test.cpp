/*
 * Checks the 16-bit float kernels, f16 and bf16, against independently rounded references, in many
 * cases over all 65536 codes. Reference functions widen a code exactly, compute in float or
 * double, and narrow again; the exhaustive helper compares that with the kernel on a contiguous
 * and on a transposed view. Fixed codes then pin NaN handling, overflow and signed zeros, and a
 * last group compares each operation with its scalar member over many view shapes. How often an
 * operation rounds is part of the expected result, so the references must keep the same
 * intermediate steps.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <tuple>

#include "ondrel/cpu_backend/unary/unary.hpp"
#include "ref_half.hpp"
#include "unary_test_util.hpp"

namespace ondrel {
namespace {

using testing_util::b16;
using testing_util::bits_vec;
using testing_util::view;

// ------------------------------------------------------------ references

// The compiler's binary16 type: correctly rounded conversions from float and
// double, an oracle independent of the kernels' own bit code.
uint16_t ref_f16(float f) { return std::bit_cast<uint16_t>(static_cast<RefHalf>(f)); }
// Converting straight from double rounds once. Passing through float first could round to a tie
// and then to the wrong neighbour.
uint16_t ref_f16_from_f64(double d) { return std::bit_cast<uint16_t>(static_cast<RefHalf>(d)); }
float ref_widen_f16(uint16_t h) { return static_cast<float>(std::bit_cast<RefHalf>(h)); }

// bfloat16 nearest-even rounding computed arithmetically.
uint16_t ref_bf16(float f) {
  // Setting 0x40 keeps the result a NaN when the payload sits in the dropped bits: 0x7F800001
  // would otherwise shift down to 0x7F80, which is infinity.
  if (std::isnan(f)) return static_cast<uint16_t>((std::bit_cast<uint32_t>(f) >> 16) | 0x40);
  if (std::isinf(f) || f == 0) return static_cast<uint16_t>(std::bit_cast<uint32_t>(f) >> 16);
  int e;
  std::frexp(static_cast<double>(f), &e);  // |f| in [2^(e-1), 2^e)
  // bfloat16 has 8 significant bits, so the spacing in [2^(e-1), 2^e) is 2^(e-8); for 1.0, e is 1
  // and the spacing 2^-7. The floor of 2^-133 is the spacing of subnormals.
  const double ulp = std::ldexp(1.0, std::max(e - 8, -133));
  // Scaling by a power of two is exact in double, so nearbyint does the one rounding, to even
  // under the default mode. For 1 + 2^-8 the quotient is 128.5, which goes to 128 and gives 1.0.
  const double r = std::nearbyint(static_cast<double>(f) / ulp) * ulp;
  // The bound adds up to 2^128, the first step past the largest finite value. It has to be caught
  // before the cast, since float cannot hold it.
  const float rf = std::fabs(r) >= 0x1.FFp127 + 0x1p119 ? std::copysign(INFINITY, f) : static_cast<float>(r);
  return static_cast<uint16_t>(std::bit_cast<uint32_t>(rf) >> 16);
}
float widen_bf16(uint16_t b) { return std::bit_cast<float>(static_cast<uint32_t>(b) << 16); }

// With the sign masked off, codes above the infinity pattern are NaN. Any two NaNs match, while
// other codes must be identical, so +0 and -0 differ.
bool same_or_both_nan_f16(uint16_t a, uint16_t b) {
  const bool na = (a & 0x7FFF) > 0x7C00, nb = (b & 0x7FFF) > 0x7C00;
  return na || nb ? na && nb : a == b;
}
bool same_or_both_nan_bf16(uint16_t a, uint16_t b) {
  const bool na = (a & 0x7FFF) > 0x7F80, nb = (b & 0x7FFF) > 0x7F80;
  return na || nb ? na && nb : a == b;
}

// The index equals the code, which lets a caller derive the expected result from the position
// alone.
std::vector<ondrel::f16> all_f16() {
  std::vector<ondrel::f16> v(65536);
  for (uint32_t i = 0; i < 65536; ++i) v[i] = std::bit_cast<ondrel::f16>(static_cast<uint16_t>(i));
  return v;
}
std::vector<ondrel::bf16> all_bf16() {
  std::vector<ondrel::bf16> v(65536);
  for (uint32_t i = 0; i < 65536; ++i) v[i] = std::bit_cast<ondrel::bf16>(static_cast<uint16_t>(i));
  return v;
}

// Contiguous over all codes, and the transposed 256 x 256 view, which runs
// the scalar form per element: both must give the reference for every code.
template <class Op, class H, class Ref, class Same>
void exhaustive(const std::vector<H>& all, Ref ref, Same same) {
  const auto flat = unary_kernel<Op, H>(std::span<const H>(all), view({65536}, {1}));
  const auto tr = unary_kernel<Op, H>(std::span<const H>(all), view({256, 256}, {1, 256}));
  ASSERT_EQ(flat.size(), 65536u);
  ASSERT_EQ(tr.size(), 65536u);
  int bad = 0;
  // The loop stops once five mismatches are reported, so a broken kernel does not flood the log.
  for (uint32_t i = 0; i < 65536 && bad < 5; ++i) {
    const uint16_t want = ref(static_cast<uint16_t>(i));
    if (!same(b16(flat[i]), want)) {
      ++bad;
      ADD_FAILURE() << Op::NAME << " contiguous 0x" << std::hex << i << " got 0x" << b16(flat[i]) << " want 0x" << want;
    }
    // For i = 258 the view is at row 1, column 2, and reads code 2 * 256 + 1 = 513.
    const uint32_t j = (i % 256) * 256 + i / 256;  // element i of the transposed view
    if (!same(b16(tr[i]), ref(static_cast<uint16_t>(j)))) {
      ++bad;
      ADD_FAILURE() << Op::NAME << " strided 0x" << std::hex << j;
    }
  }
}

// Widening to float is exact, so the reference rounds in f and once more in the narrowing. A
// kernel that computed in double could differ in rare codes.
template <class Op, class F>
void f16_via_f32(F f) {
  exhaustive<Op>(all_f16(), [&](uint16_t h) { return ref_f16(f(ref_widen_f16(h))); }, same_or_both_nan_f16);
}
template <class Op, class F>
void bf16_via_f32(F f) {
  exhaustive<Op>(all_bf16(), [&](uint16_t h) { return ref_bf16(f(widen_bf16(h))); }, same_or_both_nan_bf16);
}

TEST(UnaryHalf, F16SingleRoundingOverAllCodes) {
  f16_via_f32<Exp>([](float v) { return expf(v); });
  f16_via_f32<Tanh>([](float v) { return tanhf(v); });
  f16_via_f32<Sqrt>([](float v) { return sqrtf(v); });
  f16_via_f32<Log>([](float v) { return logf(v); });
  f16_via_f32<Sin>([](float v) { return sinf(v); });
  f16_via_f32<Cos>([](float v) { return cosf(v); });
  f16_via_f32<Recip>([](float v) { return 1.0f / v; });
  f16_via_f32<Ceil>([](float v) { return std::ceil(v); });
  f16_via_f32<Floor>([](float v) { return std::floor(v); });
  f16_via_f32<Abs>([](float v) { return std::fabs(v); });
  f16_via_f32<Sqr>([](float v) { return v * v; });  // exact in float32, so one rounding
}

TEST(UnaryHalf, F16DoublePrecisionOpsRoundOnceOverAllCodes) {
  // erf is taken in double and narrowed directly to f16, with no float step between.
  exhaustive<Erf>(all_f16(), [](uint16_t h) { return ref_f16_from_f64(std::erf(static_cast<double>(ref_widen_f16(h)))); },
                  same_or_both_nan_f16);
  const double c = std::bit_cast<double>(0x3FE6A09E667F3BCDull);
  exhaustive<GeluErf>(all_f16(),
                      [c](uint16_t h) {
                        const double t = ref_widen_f16(h);
                        return ref_f16_from_f64(t * ((std::erf(t * c) + 1.0) * 0.5));
                      },
                      same_or_both_nan_f16);
  exhaustive<Silu>(all_f16(),
                   [](uint16_t h) {
                     // Silu rounds to f16 after the exponential, after the addition and after the
                     // division. Merging these steps would change results: at -12, exp(12) is
                     // about 162755, which is already infinity in f16, so the quotient is -0.
                     const uint16_t e = ref_f16(expf(-ref_widen_f16(h)));
                     const uint16_t d = ref_f16(1.0f + ref_widen_f16(e));
                     return ref_f16(ref_widen_f16(h) / ref_widen_f16(d));
                   },
                   same_or_both_nan_f16);
}

TEST(UnaryHalf, BF16SingleRoundingOverAllCodes) {
  bf16_via_f32<Exp>([](float v) { return expf(v); });
  bf16_via_f32<Tanh>([](float v) { return tanhf(v); });
  bf16_via_f32<Sqrt>([](float v) { return sqrtf(v); });
  bf16_via_f32<Log>([](float v) { return logf(v); });
  bf16_via_f32<Recip>([](float v) { return 1.0f / v; });
  bf16_via_f32<Sqr>([](float v) { return v * v; });
}

TEST(UnaryHalf, SignOverAllCodes) {
  // The temporary vector lives until the end of the full expression, so the span stays valid while
  // the kernel runs.
  const auto f = unary_kernel<Sign, ondrel::f16>(std::span<const ondrel::f16>(all_f16()), view({65536}, {1}));
  const auto b = unary_kernel<Sign, ondrel::bf16>(std::span<const ondrel::bf16>(all_bf16()), view({65536}, {1}));
  for (uint32_t i = 0; i < 65536; ++i) {
    const float vf = ref_widen_f16(static_cast<uint16_t>(i));
    // NaN fails both comparisons and falls through to +0, as do both zeros; the infinities give 1
    // and -1.
    const uint16_t want_f = vf > 0 ? 0x3C00 : vf < 0 ? 0xBC00 : 0x0000;
    ASSERT_EQ(b16(f[i]), want_f) << std::hex << i;
    const float vb = widen_bf16(static_cast<uint16_t>(i));
    const uint16_t want_b = vb > 0 ? 0x3F80 : vb < 0 ? 0xBF80 : 0x0000;
    ASSERT_EQ(b16(b[i]), want_b) << std::hex << i;
  }
}

// ------------------------------------------------------------ fixed values

template <class Op, class H>
uint16_t one(uint16_t x) {
  const auto in = bits_vec<H>({x});
  // A view with no dimensions holds exactly one element, so this also covers the rank-zero layout.
  return b16(unary_kernel<Op, H>(std::span<const H>(in), view({}, {}))[0]);
}

TEST(UnaryHalf, FixedResults) {
  using F = ondrel::f16;
  using B = ondrel::bf16;
  // Abs clears the sign and also sets the quiet bit, turning 0xFF81 into 0x7FC1, while Neg flips
  // the sign and leaves the payload as it was.
  EXPECT_EQ((one<Abs, B>(0xFF81)), 0x7FC1);
  EXPECT_EQ((one<Neg, B>(0x7F81)), 0xFF81);
  EXPECT_EQ((one<Abs, F>(0xFC01)), 0x7E01);
  EXPECT_EQ((one<Neg, F>(0x7C01)), 0xFC01);
  for (uint16_t nan : {0x7E00, 0xFE00, 0x7C01}) EXPECT_EQ((one<Sign, F>(nan)), 0x0000);
  EXPECT_EQ((one<Sign, F>(0x8000)), 0x0000);
  EXPECT_EQ((one<Sign, B>(0x8000)), 0x0000);
  EXPECT_EQ((one<Sign, B>(0xFF80)), 0xBF80);
  EXPECT_EQ((one<Sign, F>(0xFC00)), 0xBC00);
  EXPECT_EQ((one<Sign, F>(0x0001)), 0x3C00);
  EXPECT_EQ((one<Sign, B>(0x0001)), 0x3F80);
  // 0x498B is 11.0859375, whose exponential is about 65247 and rounds to 65248. The next code,
  // 11.09375, gives about 65759, beyond the largest finite f16 value 65504, and becomes infinity.
  EXPECT_EQ((one<Exp, F>(0x498B)), 0x7BF7);
  EXPECT_EQ((one<Exp, F>(0x498C)), 0x7C00);
  EXPECT_EQ((one<Sqr, F>(0x5C00)), 0x7C00);  // 256^2
  EXPECT_EQ((one<Silu, F>(0xCA00)), 0x8000);  // -12
  // bf16 has the range to hold exp(12), so the same input that gives -0 in f16 keeps a small
  // negative result here.
  EXPECT_EQ((one<Silu, B>(0xC140)), 0xB89B);  // -12
  // The smallest subnormal is 2^-24, and its reciprocal 2^24 is out of range.
  EXPECT_EQ((one<Recip, F>(0x0001)), 0x7C00);
  EXPECT_EQ((one<Recip, B>(0x0001)), 0x7F80);
  EXPECT_EQ((one<Erf, F>(0x3800)), 0x382A);  // 0.5
  EXPECT_EQ((one<Erf, B>(0x3F00)), 0x3F05);
  EXPECT_EQ((one<Erf, F>(0x4200)), 0x3C00);  // 3.0
  EXPECT_EQ((one<Erf, F>(0x4400)), 0x3C00);  // 4.0
  EXPECT_EQ((one<Erf, F>(0x7C00)), 0x3C00);
  EXPECT_EQ((one<Erf, F>(0xFC00)), 0xBC00);
  EXPECT_EQ((one<Erf, F>(0x8000)), 0x8000);
  EXPECT_EQ((one<GeluErf, F>(0x3C00)), 0x3ABB);
  EXPECT_EQ((one<GeluErf, B>(0x3F80)), 0x3F57);
  // In double, erf(-10 / sqrt(2)) rounds to exactly -1, so the bracket is 0 and the product -0.
  // That is why bf16 also gives -0, although it could represent the tiny true value.
  EXPECT_EQ((one<GeluErf, F>(0xC900)), 0x8000);  // -10
  EXPECT_EQ((one<GeluErf, B>(0xC120)), 0x8000);
  EXPECT_EQ((one<GeluErf, F>(0x7BFF)), 0x7BFF);
  EXPECT_EQ((one<GeluErf, F>(0xFBFF)), 0x8000);
  EXPECT_EQ((one<GeluErf, F>(0x7C00)), 0x7C00);
  EXPECT_EQ((one<GeluErf, F>(0x8000)), 0x8000);
  EXPECT_EQ((one<GeluErf, F>(0xFC00)) & 0x7FFF, 0x7E00);  // -inf * 0: NaN
  EXPECT_EQ((one<Silu, F>(0x0000)), 0x0000);
  EXPECT_EQ((one<Silu, F>(0x8000)), 0x8000);
  // These two neighbouring codes are the negated inputs of the Exp cases above: exp overflows for
  // the first, giving -0, and stays finite for the second.
  EXPECT_EQ((one<Silu, F>(0xC98C)), 0x8000);  // -11.09375
  EXPECT_NE((one<Silu, F>(0xC98B)), 0x8000);  // -11.0859375: a small negative value
  EXPECT_EQ((one<Silu, F>(0x4800)), 0x4800);  // 8
  EXPECT_EQ((one<Silu, F>(0x7BFF)), 0x7BFF);
  EXPECT_EQ((one<Log, F>(0x0000)), 0xFC00);
  EXPECT_EQ((one<Log, B>(0x8000)), 0xFF80);
}

// The four float16 members computed in double precision or from two tests
// write as many outputs as the shorter slice holds.
TEST(UnaryHalf, SliceMembersUseTheCommonLength) {
  using F = ondrel::f16;
  auto in = bits_vec<F>({0x3C00, 0xBC00, 0x3800, 0x4000, 0x4200});
  auto check = [&](auto member) {
    // The filler 0x1234 shows which outputs were written. Five inputs go into three outputs and
    // then three inputs into five, and the last two slots must keep the filler.
    std::vector<F> out3(3, std::bit_cast<F>(uint16_t{0x1234}));
    member(std::span<const F>(in), std::span<F>(out3));
    std::vector<F> out5(5, std::bit_cast<F>(uint16_t{0x1234}));
    member(std::span<const F>(in).first(3), std::span<F>(out5));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(b16(out3[i]), b16(out5[i]));
    EXPECT_EQ(b16(out5[3]), 0x1234);
    EXPECT_EQ(b16(out5[4]), 0x1234);
  };
  check(Erf::f16_vec);
  check(Sign::f16_vec);
  check(Silu::f16_vec);
  check(GeluErf::f16_vec);
}

TEST(UnaryHalf, NarrowingTiesInDoublePrecisionOps) {
  // bfloat16 rounds through float32 (two roundings), float16 rounds once.
  EXPECT_EQ(fbits::f64_to_bf16(1 + 0x1p-8 + 0x1p-30), 0x3F80);
  // The value lies just above the tie between 0x3C00 and 0x3C01, so one rounding goes up. Rounding
  // to float first would drop 2^-30 and leave the tie, which goes down to even.
  EXPECT_EQ(fbits::f64_to_f16(1 + 0x1p-11 + 0x1p-30), 0x3C01);
}

}  // namespace
}  // namespace ondrel

namespace ondrel {
namespace {

template <class H, class Op>
H scalar_member(H x) {
  if constexpr (std::is_same_v<H, ondrel::bf16>) return Op::bf16(x);
  else if constexpr (std::is_same_v<H, ondrel::f16>) return Op::f16(x);
  else return Op::f8e4m3(x);
}

// Every operation over every view form gives, element for element, the scalar
// member's result on the view's elements in row-major order.
template <class H>
void every_op_every_view(uint16_t first_code, uint16_t step) {
  std::vector<H> buf(testing_util::kBufLen);
  for (std::size_t i = 0; i < buf.size(); ++i) {
    // The sum is cut to 16 bits, so long buffers wrap around the code space; one-byte types keep
    // the low 8 bits.
    const auto code = static_cast<uint16_t>(first_code + i * step);
    if constexpr (sizeof(H) == 1) buf[i] = std::bit_cast<H>(static_cast<uint8_t>(code));
    else buf[i] = std::bit_cast<H>(code);
  }
  auto check = [&](auto op) {
    using Op = decltype(op);
    for (const auto& c : testing_util::view_cases()) {
      SCOPED_TRACE(std::string(Op::NAME) + " " + c.name);
      const auto got = unary_kernel<Op, H>(std::span<const H>(buf), view(c.dims, c.strides, c.offset));
      const auto in = testing_util::gather(buf, c.dims, c.strides, c.offset);
      ASSERT_EQ(got.size(), in.size());
      // Codes are compared exactly, NaN payloads included, so a vector path must produce the same
      // NaN as the scalar member.
      for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(b16(got[i]), b16(scalar_member<H, Op>(in[i])));
    }
  };
  std::apply([&](auto... op) { (check(op), ...); },
             std::tuple<Abs, Cos, Erf, Exp, Log, Neg, Sin, Sqr, Ceil, Sign, Silu, Sqrt, Tanh, Floor, Recip, GeluErf>{});
}

// Both 16-bit runs start at the code of -4.0.
TEST(UnaryHalf, EveryOpEveryViewBF16) { every_op_every_view<ondrel::bf16>(0xC080, 0x0101); }
TEST(UnaryHalf, EveryOpEveryViewF16) { every_op_every_view<ondrel::f16>(0xC400, 0x0123); }
// The step 5 is odd, so the one-byte codes do not repeat within 256 elements.
TEST(UnaryF8, EveryOpEveryView) { every_op_every_view<ondrel::f8e4m3>(0x03, 0x05); }

}  // namespace
}  // namespace ondrel
