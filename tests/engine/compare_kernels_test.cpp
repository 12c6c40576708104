// Comparison kernels: IEEE outcomes (NaN, signed zeros, infinities) for every
// float type, signedness of the integer types, broadcast operands.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kernel_test_util.hpp"
#include "ondrel/cpu_backend/binary/binary_kernels.hpp"
#include "ondrel/float_types.hpp"

namespace {

using namespace ondrel;
using namespace ondrel::cpu_backend;
using ktest::contig;
using ktest::lay;

// Views l and r through the layouts ll and rl, runs the kernel for one comparison kind, and copies
// the result into a plain byte vector, so that the tests can compare it with literal lists. Layout
// and data are separate arguments, so one vector can serve as a contiguous, strided or broadcast
// operand.
template <class T>
std::vector<std::uint8_t> cmp(ComparisonOp k, const Layout& ll, const Layout& rl, const std::vector<T>& l,
                              const std::vector<T>& r) {
  const auto out = cmp_kernel<T>(k, ll, rl, std::span<const T>(l), std::span<const T>(r));
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

// The order is a contract with six and the outcome strings below: entry i produces character i.
// Reordering the kinds means rewriting those strings too.
constexpr ComparisonOp kKinds[] = {ComparisonOp::Equal, ComparisonOp::NotEqual, ComparisonOp::LessEqual,
                              ComparisonOp::GreaterEqual, ComparisonOp::Less, ComparisonOp::Greater};

// The six results for one pair, in kind order Eq Ne Le Ge Lt Gt, as "101100".
template <class T>
std::string six(T a, T b) {
  std::string s;
  const std::vector<T> l{a}, r{b};
  for (ComparisonOp k : kKinds) {
    const auto out = cmp<T>(k, contig({1}), contig({1}), l, r);
    EXPECT_EQ(out.size(), 1u);
    // A result byte must be exactly 0 or 1, not just nonzero. An all-ones mask such as 255 would
    // also make the character added below something other than a digit.
    EXPECT_TRUE(out[0] == 0 || out[0] == 1);
    s += char('0' + out[0]);
  }
  return s;
}

// Builds both operands from raw bits, so that a chosen NaN payload, signed zero or subnormal
// reaches the kernel without a conversion from float. The patterns are cut to the width of H's own
// bits.
template <class H>
std::string six_bits(std::uint32_t a, std::uint32_t b) {
  using Raw = decltype(H{}.bits);
  return six<H>(H::from_bits(Raw(a)), H::from_bits(Raw(b)));
}

//                                  Eq Ne Le Ge Lt Gt
constexpr const char* kEqual = "101100";
// For a < b the kinds Ne, Le and Lt hold, which are the second, third and fifth characters.
constexpr const char* kLess = "011010";
constexpr const char* kGreater = "010101";
// With a NaN on either side only NotEqual holds. A kernel may therefore not compute LessEqual as
// the negation of Greater, which would give 1 here.
constexpr const char* kUnordered = "010000";

// Signed zeros must compare equal although their bits differ, and the denorm_min cases would turn
// into kEqual if subnormals were flushed to zero.
TEST(Compare, F32AndF64FollowIeee) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double maxf = std::numeric_limits<double>::max();
  EXPECT_EQ(six(nan, nan), kUnordered);
  EXPECT_EQ(six(nan, 1.0), kUnordered);
  EXPECT_EQ(six(1.0, nan), kUnordered);
  EXPECT_EQ(six(0.0, -0.0), kEqual);
  EXPECT_EQ(six(-inf, inf), kLess);
  EXPECT_EQ(six(inf, inf), kEqual);
  EXPECT_EQ(six(maxf, inf), kLess);
  EXPECT_EQ(six(std::numeric_limits<double>::denorm_min(), 0.0), kGreater);
  EXPECT_EQ(six(float(nan), float(nan)), kUnordered);
  EXPECT_EQ(six(float(nan), 1.0f), kUnordered);
  EXPECT_EQ(six(0.0f, -0.0f), kEqual);
  EXPECT_EQ(six(-1.5f, 2.0f), kLess);
  EXPECT_EQ(six(std::numeric_limits<float>::denorm_min(), 0.0f), kGreater);
}

// 0x7F80 is infinity and 0x7F81, one bit above, is already a NaN. Negative values order against
// their bits: 0xBF80 is -1 and 0xBF00 is -0.5, so the larger pattern is the smaller number.
TEST(Compare, Bf16OnBitPatterns) {
  EXPECT_EQ(six_bits<bf16>(0x7FC0, 0x7FC0), kUnordered);
  EXPECT_EQ(six_bits<bf16>(0x7F80, 0x7F80), kEqual);
  EXPECT_EQ(six_bits<bf16>(0x7F81, 0x7F81), kUnordered);
  EXPECT_EQ(six_bits<bf16>(0x7F81, 0x3F80), kUnordered);
  EXPECT_EQ(six_bits<bf16>(0x8000, 0x0000), kEqual);
  EXPECT_EQ(six_bits<bf16>(0x0001, 0x0000), kGreater);
  EXPECT_EQ(six_bits<bf16>(0x8001, 0x0000), kLess);
  EXPECT_EQ(six_bits<bf16>(0xBF80, 0xBF00), kLess);
  EXPECT_EQ(six_bits<bf16>(0xFF80, 0x7F80), kLess);
  EXPECT_EQ(six_bits<bf16>(0x3F80, 0x3F81), kLess);
}

// With the sign masked off, patterns above 0x7C00 are NaNs, while 0x7C00 itself is infinity and
// must stay ordered above 0x7BFF (65504).
TEST(Compare, F16OnBitPatterns) {
  EXPECT_EQ(six_bits<f16>(0x7C00, 0x7BFF), kGreater);
  EXPECT_EQ(six_bits<f16>(0x7C01, 0x7C01), kUnordered);
  EXPECT_EQ(six_bits<f16>(0x7C01, 0x0000), kUnordered);
  EXPECT_EQ(six_bits<f16>(0xFC00, 0x7C00), kLess);
  EXPECT_EQ(six_bits<f16>(0x8000, 0x0000), kEqual);
  EXPECT_EQ(six_bits<f16>(0x0000, 0x8000), kEqual);
  EXPECT_EQ(six_bits<f16>(0x0001, 0x0000), kGreater);
  EXPECT_EQ(six_bits<f16>(0x8001, 0x0000), kLess);
  EXPECT_EQ(six_bits<f16>(0xC000, 0xBC00), kLess);
}

// This format has no infinities: only 0x7F and 0xFF are NaNs, and 0x7E (448) is an ordinary finite
// value that must compare above 0x7D (416).
TEST(Compare, F8E4M3OnBitPatterns) {
  EXPECT_EQ(six_bits<f8e4m3>(0x7F, 0x7F), kUnordered);
  EXPECT_EQ(six_bits<f8e4m3>(0xFF, 0x7F), kUnordered);
  EXPECT_EQ(six_bits<f8e4m3>(0x38, 0xFF), kUnordered);
  EXPECT_EQ(six_bits<f8e4m3>(0x80, 0x00), kEqual);
  EXPECT_EQ(six_bits<f8e4m3>(0x01, 0x00), kGreater);
  EXPECT_EQ(six_bits<f8e4m3>(0x81, 0x00), kLess);
  EXPECT_EQ(six_bits<f8e4m3>(0xB8, 0xB0), kLess);
  EXPECT_EQ(six_bits<f8e4m3>(0x7E, 0x7D), kGreater);
  EXPECT_EQ(six_bits<f8e4m3>(0xFE, 0x01), kLess);
}

// The small-float predicates agree with comparing the widened values, over
// a sweep of bit patterns (NaNs and zeros included).
TEST(Compare, SmallFloatPredicatesMatchWidenedValues) {
  std::vector<f16> l, r;
  std::vector<bf16> lb, rb;
  for (std::uint32_t a = 0; a < 0x10000; a += 3) {
    // The odd multiplier scatters the right operands, so that pairs mix signs and magnitudes: a =
    // 0 gives 0x0309 and a = 3 gives 0xDDAE. Identical patterns on both sides are met in the fixed
    // pairs above.
    const std::uint16_t b = std::uint16_t((a * 40503u + 777u) & 0xFFFF);
    l.push_back(f16::from_bits(std::uint16_t(a)));
    r.push_back(f16::from_bits(b));
    lb.push_back(bf16::from_bits(std::uint16_t(a)));
    rb.push_back(bf16::from_bits(b));
  }
  const std::uint64_t n = l.size();
  for (ComparisonOp k : kKinds) {
    const auto got = cmp<f16>(k, contig({n}), contig({n}), l, r);
    const auto gotb = cmp<bf16>(k, contig({n}), contig({n}), lb, rb);
    for (std::uint64_t i = 0; i < n; ++i) {
      // Widening either 16-bit format to float is exact, so the language's own float comparison
      // serves as the reference, NaNs included.
      const float a = l[i].to_f32(), b = r[i].to_f32();
      const float ab = lb[i].to_f32(), bb = rb[i].to_f32();
      auto want = [k](float x, float y) {
        switch (k) {
          case ComparisonOp::Equal: return x == y;
          case ComparisonOp::NotEqual: return x != y;
          case ComparisonOp::LessEqual: return x <= y;
          case ComparisonOp::GreaterEqual: return x >= y;
          case ComparisonOp::Less: return x < y;
          case ComparisonOp::Greater: return x > y;
        }
        return false;
      };
      ASSERT_EQ(got[i], want(a, b) ? 1 : 0) << int(k) << " " << std::hex << l[i].bits << " " << r[i].bits;
      ASSERT_EQ(gotb[i], want(ab, bb) ? 1 : 0) << int(k) << " " << std::hex << lb[i].bits << " " << rb[i].bits;
    }
  }
  std::vector<f8e4m3> l8, r8;
  // All 65536 ordered pairs are few enough to test in full; pair i has a = i / 256 and b = i %
  // 256.
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) {
      l8.push_back(f8e4m3::from_bits(std::uint8_t(a)));
      r8.push_back(f8e4m3::from_bits(std::uint8_t(b)));
    }
  for (ComparisonOp k : kKinds) {
    const auto got = cmp<f8e4m3>(k, contig({65536}), contig({65536}), l8, r8);
    for (std::size_t i = 0; i < got.size(); ++i) {
      const double a = l8[i].to_f64(), b = r8[i].to_f64();
      bool w = false;
      switch (k) {
        case ComparisonOp::Equal: w = a == b; break;
        case ComparisonOp::NotEqual: w = a != b; break;
        case ComparisonOp::LessEqual: w = a <= b; break;
        case ComparisonOp::GreaterEqual: w = a >= b; break;
        case ComparisonOp::Less: w = a < b; break;
        case ComparisonOp::Greater: w = a > b; break;
      }
      ASSERT_EQ(got[i], w ? 1 : 0) << int(k) << " " << std::hex << int(l8[i].bits) << " " << int(r8[i].bits);
    }
  }
}

// The same byte must order differently by type: 0xC8 is 200 as unsigned, above 100, but -56 as
// signed, below 100.
TEST(Compare, IntegersCompareInTheirOwnSignedness) {
  EXPECT_EQ(six<std::int8_t>(-1, 1), kLess);
  EXPECT_EQ(six<std::uint8_t>(255, 1), kGreater);
  EXPECT_EQ(six<std::uint8_t>(255, 255), kEqual);
  EXPECT_EQ(six<std::uint8_t>(200, 100), kGreater);
  EXPECT_EQ(six<std::int8_t>(-56, 100), kLess);
  // The minimum is written as a subtraction because 2147483648 does not fit a 32-bit int.
  EXPECT_EQ(six<std::int32_t>(-2147483647 - 1, 2147483647), kLess);
  EXPECT_EQ(six<std::uint32_t>(2147483648u, 2147483647u), kGreater);
  EXPECT_EQ(six<std::uint32_t>(1u, 4294967295u), kLess);
  EXPECT_EQ(six<std::uint32_t>(0u, 2147483648u), kLess);
  EXPECT_EQ(six<std::int16_t>(-32768, 32767), kLess);
  EXPECT_EQ(six<std::int16_t>(-1, 0), kLess);
  // The difference of these extremes overflows 64 bits, so a kernel that compared by the sign of a
  // subtraction would fail here.
  EXPECT_EQ(six<std::int64_t>(std::numeric_limits<std::int64_t>::max(),
                              std::numeric_limits<std::int64_t>::min()),
            kGreater);
  EXPECT_EQ(six<std::int64_t>(std::numeric_limits<std::int64_t>::min(),
                              std::numeric_limits<std::int64_t>::min()),
            kEqual);
}

TEST(Compare, BroadcastAndStridedOperandsFollowTheLeftShape) {
  // left [[1, 2, 3], [4, 5, 6]] against a column [2, 5] broadcast across.
  const std::vector<float> l{1, 2, 3, 4, 5, 6}, col{2, 5};
  // Stride 0 along the columns repeats one value per row: 1, 2, 3 are each compared with 2, and 4,
  // 5, 6 with 5.
  const auto lt = cmp<float>(ComparisonOp::Less, contig({2, 3}), lay({2, 3}, {1, 0}), l, col);
  EXPECT_EQ(lt, (std::vector<std::uint8_t>{1, 0, 0, 1, 0, 0}));
  // The transposed left view [[1, 4], [2, 5], [3, 6]] against a row [2, 4].
  const std::vector<float> row{2, 4};
  // Strides {1, 3} walk l as 1, 4, 2, 5, 3, 6, while {0, 1} repeats the row 2, 4 for each of the
  // three rows.
  const auto ge = cmp<float>(ComparisonOp::GreaterEqual, lay({3, 2}, {1, 3}), lay({3, 2}, {0, 1}), l, row);
  EXPECT_EQ(ge, (std::vector<std::uint8_t>{0, 1, 1, 1, 1, 1}));
  // Empty and rank-0 shapes.
  EXPECT_TRUE(cmp<float>(ComparisonOp::Equal, contig({2, 0}), contig({2, 0}), l, l).empty());
  // Rank 0 still holds one element, unlike a shape with a zero dimension. The left offset of 1
  // selects 7; ignoring it would compare 9 with 7 and give 0.
  EXPECT_EQ(cmp<std::int32_t>(ComparisonOp::Equal, lay({}, {}, 1), lay({}, {}, 0),
                                     std::vector<std::int32_t>{9, 7}, std::vector<std::int32_t>{7}),
            (std::vector<std::uint8_t>{1}));
}

}  // namespace
