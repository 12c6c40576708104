// Dtype promotion rules of the operator layer, checked against upstream
// torch's result_type over every pair of storable dtypes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "aten/dispatch/promotion_rules.hpp"

using namespace torch_c::aten;

namespace {
// One ordered pair of dtypes with the outcome upstream gives for it. The message text matters only
// when it starts with the Float8 wording; for other rows it merely means that no Float8 refusal
// may appear.
struct PairCase {
  Tag a, b, result;
  const char* message;
};
// The rows are spliced in from the included fixture, and the macro is defined just for the length
// of that include.
constexpr PairCase kPairs[] = {
#define PROMOTION_PAIRS
#include "promotion_fixture.inc"
#undef PROMOTION_PAIRS
};
}  // namespace

TEST(Promotion, MatchesUpstreamOverStorablePairs) {
  // 144 is 12 squared, so both orders of each pair have a row. A short or cut-off fixture fails
  // here instead of passing with fewer checks.
  ASSERT_EQ(std::size(kPairs), 144u);
  for (const PairCase& c : kPairs) {
    SCOPED_TRACE(std::string(torch_name(c.a)) + " with " + torch_name(c.b));
    // A dtype paired with itself never asks for the refusal message, so Float8 with Float8 still
    // goes through promote_types.
    auto f8 = c.a != c.b ? float8_promotion_message(c.a, c.b) : std::nullopt;
    // A refusal is folded into kNoRule, which lets the refused pairs share one comparison with the
    // fixture.
    Tag ours = f8 ? tag::kNoRule : promote_types(c.a, c.b);
    EXPECT_EQ(ours, c.result);
    // Symmetry is checked on promote_types itself, so it must hold for the Float8 pairs as well,
    // whatever message they got.
    EXPECT_EQ(promote_types(c.a, c.b), promote_types(c.b, c.a));
    std::string up = c.message;
    if (up.rfind("Promotion for Float8", 0) == 0) {
      // Upstream names the operands in call order; this refusal always names
      // the float8 operand first.
      ASSERT_TRUE(f8.has_value());
      // The partner is b when a is the e4m3fn operand and a otherwise, so both orders of a pair
      // expect the same text.
      Tag other = c.a == tag::kFloat8E4M3Fn ? c.b : c.a;
      EXPECT_EQ(*f8, std::string("Promotion for Float8 Types is not supported, attempted to promote Float8_e4m3fn and ") +
                         scalar_type_name(other));
      EXPECT_NE(up.find(scalar_type_name(other)), std::string::npos);
    } else {
      EXPECT_FALSE(f8.has_value());
    }
  }
}

TEST(Promotion, RulesBeyondTheStorableSet) {
  using namespace tag;
  EXPECT_EQ(promote_types(kFloat16, kBFloat16), kFloat32);
  // Neither type holds the other's range: -128 to 255 needs sixteen bits.
  EXPECT_EQ(promote_types(kInt8, kUInt8), kInt16);
  EXPECT_EQ(promote_types(kBool, kBool), kBool);
  EXPECT_EQ(promote_types(kUInt16, kFloat16), kFloat16);
  EXPECT_EQ(promote_types(kUInt64, kFloat8E5M2), kFloat8E5M2);
  EXPECT_EQ(promote_types(kUInt16, kInt32), kNoRule);
  EXPECT_EQ(promote_types(kUInt16, kUInt32), kNoRule);
  EXPECT_EQ(promote_types(kComplex64, kFloat32), kNoRule);
  EXPECT_EQ(promote_types(kComplex64, kComplex64), kComplex64);
  EXPECT_EQ(promote_types(kFloat8E5M2, kFloat32), kNoRule);
  EXPECT_EQ(promote_types(kUInt8, kInt16), kInt16);
  // The floating operand decides the result even against a much wider integer, as with kUInt64
  // above.
  EXPECT_EQ(promote_types(kInt64, kFloat16), kFloat16);
}

TEST(Promotion, ScalarOverflowChecks) {
  using namespace tag;
  struct IntCase { int64_t v; Tag t; bool fits; };
  // Integer sources may wrap into small unsigned types down to minus their maximum: -255 fits
  // kUInt8 and -256 does not. kUInt64 refuses the int64 minimum.
  const IntCase ints[] = {
      {256, kUInt8, false}, {-1, kUInt8, true}, {-255, kUInt8, true}, {-256, kUInt8, false},
      {70000, kFloat16, false}, {65504, kFloat16, true}, {449, kFloat8E4M3Fn, false}, {448, kFloat8E4M3FnUz, true},
      {57345, kFloat8E5M2, false}, {127, kInt8, true}, {128, kInt8, false}, {-32769, kInt16, false},
      {2147483648LL, kInt32, false}, {std::numeric_limits<int64_t>::min(), kUInt64, false},
      {std::numeric_limits<int64_t>::max(), kUInt64, true}, {std::numeric_limits<int64_t>::min(), kInt64, true},
      {4294967296LL, kUInt32, false}, {-4294967295LL, kUInt32, true},
  };
  for (auto c : ints) EXPECT_EQ(int_fits(c.v, c.t), c.fits) << c.v << " to " << torch_name(c.t);
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  struct DblCase { double v; Tag t; bool fits; };
  // Doubles get no such wrap: -1.0 and even -0.5 are refused for unsigned targets. 2^63 passes for
  // kInt64 because the int64 maximum, turned into a double, rounds up to exactly that value; 1e19
  // lies beyond it. Infinity and NaN pass for floating targets.
  const DblCase dbls[] = {
      {65504.0, kFloat16, true}, {65505.0, kFloat16, false}, {inf, kFloat16, true}, {nan, kFloat16, true},
      {nan, kInt32, false}, {2.5e9, kInt32, false}, {-1.0, kUInt8, false}, {255.0, kUInt8, true},
      {3.5e38, kFloat32, false}, {3.4028234663852886e38, kFloat32, true}, {-0.5, kUInt64, false},
      {9223372036854775808.0, kUInt64, true}, {9223372036854775808.0, kInt64, true}, {1e19, kInt64, false},
      // A complex number converts part by part, each part as its real type.
      {1e300, kComplex64, false}, {3.4028234663852886e38, kComplex64, true}, {inf, kComplex64, true},
      {1e300, kComplex128, true},
  };
  for (auto c : dbls) EXPECT_EQ(double_fits(c.v, c.t), c.fits) << c.v << " to " << torch_name(c.t);
  // The flag matters for kFloat16, whose answer flips with it, while kFloat32 stays checked even
  // when it is true.
  EXPECT_TRUE(convert_unchecked(kBool, false));
  EXPECT_TRUE(convert_unchecked(kFloat16, true));
  EXPECT_FALSE(convert_unchecked(kFloat16, false));
  EXPECT_FALSE(convert_unchecked(kFloat32, true));
}

TEST(Promotion, InplaceCast) {
  using namespace tag;
  // The source comes first and the target second, so the direction counts: float into integer is
  // refused, the reverse is allowed.
  EXPECT_FALSE(inplace_cast_ok(kFloat32, kInt64));
  EXPECT_TRUE(inplace_cast_ok(kInt64, kFloat32));
  EXPECT_FALSE(inplace_cast_ok(kInt64, kBool));
  EXPECT_TRUE(inplace_cast_ok(kBool, kBool));
  EXPECT_TRUE(inplace_cast_ok(kFloat16, kBFloat16));
  EXPECT_TRUE(inplace_cast_ok(kComplex64, kFloat32));
  EXPECT_FALSE(inplace_cast_ok(30, kBool));
  EXPECT_TRUE(inplace_cast_ok(30, kInt8));
}

TEST(Promotion, DtypeNames) {
  EXPECT_STREQ(scalar_type_name(tag::kFloat32), "Float");
  EXPECT_STREQ(legacy_tensor_type_name(tag::kBFloat16), "CPUBFloat16Type");
  EXPECT_STREQ(c10_name(tag::kUInt8), "uint8_t");
  EXPECT_STREQ(c10_name(tag::kFloat8E5M2), "c10::Float8_e5m2");
  // Raw numbers reach the tags outside the named constants used above. 38 and 39 sit on either
  // side of the step from uint7 to int1, and 45 is six further on, at int7.
  EXPECT_STREQ(torch_name(27), "bits1x8");
  EXPECT_STREQ(c10_name(45), "int7");
  EXPECT_STREQ(torch_name(39), "int1");
  EXPECT_STREQ(torch_name(38), "uint7");
  EXPECT_STREQ(scalar_type_name(tag::kComplex32), "ComplexHalf");
}
