// Where-select kernels: truth of predicate elements, bit-exact values,
// contiguous and strided paths.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernel_test_util.hpp"
#include "ondrel/cpu_backend/binary/where_select.hpp"
#include "ondrel/float_types.hpp"

namespace {

using namespace ondrel;
using namespace ondrel::cpu_backend;
using ktest::contig;
using ktest::lay;
using ktest::panic_message;

template <class I, class T>
std::vector<T> sel(const std::vector<I>& p, const Layout& pl, const std::vector<T>& t,
                   const Layout& tl, const std::vector<T>& f, const Layout& fl) {
  const auto out = where_select<I, T>(std::span<const I>(p), pl, std::span<const T>(t), tl,
                                      std::span<const T>(f), fl);
  return std::vector<T>(out.begin(), out.end());
}

template <class I>
void check_truth() {
  // Only exact zero selects on-false.
  const std::vector<I> p{0, I(-1), 1, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), 0};
  // The tens digit tells which side a result came from and the units digit which index.
  const std::vector<std::int32_t> t{10, 11, 12, 13, 14, 15}, f{20, 21, 22, 23, 24, 25};
  // For unsigned types min() is 0, so index 3 selects on-false (23); for signed ones it is nonzero
  // and selects 13. I(-1) is nonzero either way.
  const std::vector<std::int32_t> want{20, 11, 12, std::numeric_limits<I>::min() == 0 ? 23 : 13, 14, 25};
  EXPECT_EQ(sel(p, contig({6}), t, contig({6}), f, contig({6})), want);
  EXPECT_EQ(sel(p, contig({2, 3}), t, contig({2, 3}), f, lay({2, 3}, {3, 1})), want);
  // Strided path (a broadcast on-false): same truth.
  const std::vector<std::int32_t> one{99};
  // Positions with a zero predicate now all read the single element 99 through stride 0; the
  // others stay as before.
  std::vector<std::int32_t> want_b = want;
  for (std::size_t i = 0; i < 6; ++i)
    if (p[i] == 0) want_b[i] = 99;
  EXPECT_EQ(sel(p, contig({6}), t, contig({6}), one, lay({6}, {0})), want_b);
}

TEST(WhereSelect, OnlyZeroIsFalseForEveryPredicateType) {
  check_truth<std::uint8_t>();
  check_truth<std::uint32_t>();
  check_truth<std::int16_t>();
  check_truth<std::int8_t>();
  check_truth<std::int32_t>();
  check_truth<std::int64_t>();
  // 0x80 in U8 and -32768 in I16 are true.
  EXPECT_EQ((sel<std::uint8_t, float>({0x80}, contig({1}), {1.0f}, contig({1}), {2.0f}, contig({1}))),
            (std::vector<float>{1.0f}));
  EXPECT_EQ((sel<std::int16_t, float>({-32768}, contig({1}), {1.0f}, contig({1}), {2.0f}, contig({1}))),
            (std::vector<float>{1.0f}));
}

TEST(WhereSelect, ValuesKeepTheirBits) {
  // This is a signalling NaN, with the top mantissa bit clear. Arithmetic on it would normally set
  // that bit, so the value survives only if it is copied.
  const float nan_payload = std::bit_cast<float>(0x7FA12345u);
  const auto out = sel<std::uint8_t, float>({1, 0, 1}, contig({3}), {-0.0f, 1.0f, nan_payload},
                                            contig({3}), {5.0f, -0.0f, 3.0f}, contig({3}));
  // Bits are compared because == treats -0.0 and 0.0 as equal and a NaN as unequal to itself.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(out[0]), 0x80000000u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(out[1]), 0x80000000u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(out[2]), 0x7FA12345u);
  const auto h = sel<std::int64_t, bf16>({0, 5}, contig({2}), {bf16::from_bits(0x7F81), bf16::from_bits(0xFFC1)},
                                         contig({2}), {bf16::from_bits(0x8000), bf16::from_bits(1)}, contig({2}));
  EXPECT_EQ(h[0].bits, 0x8000);
  EXPECT_EQ(h[1].bits, 0xFFC1);
  // Stride 0 makes on-true repeat its first element, 0xFF, while on-false is read at its own
  // index, giving 0x7F for the second result.
  const auto e = sel<std::int8_t, f8e4m3>({1, 0}, lay({2}, {1}), {f8e4m3::from_bits(0xFF), f8e4m3::from_bits(1)},
                                          lay({2}, {0}), {f8e4m3::from_bits(0x80), f8e4m3::from_bits(0x7F)}, contig({2}));
  EXPECT_EQ(e[0].bits, 0xFF);
  EXPECT_EQ(e[1].bits, 0x7F);
  // A rank-0 view holds one element, and the sign of the zero shows that on-true was taken.
  const auto d = sel<std::uint32_t, double>({7}, lay({}, {}), {-0.0}, lay({}, {}), {1.0}, lay({}, {}));
  EXPECT_TRUE(std::signbit(d.at(0)) && d[0] == 0.0);
}

TEST(WhereSelect, ContiguousAndStridedPathsAgree) {
  // 2 x 3 predicate; on-true transposed from a 3 x 2 buffer; on-false a row
  // broadcast down; offsets everywhere.
  const std::vector<std::uint8_t> p{9, 1, 0, 1, 0, 0, 1, 1};          // offset 2
  const std::vector<std::int16_t> t{0, 1, 2, 3, 4, 5, 6};             // offset 1: [[1,3,5],[2,4,6]]
  const std::vector<std::int16_t> f{-1, -2, -3, -4};                  // row [-2,-3,-4] at offset 1
  // From offset 2 the predicate reads 0 1 0 / 0 1 1. Row 0 therefore takes -2, 3, -4 and row 1
  // takes -2, 4, 6. The nonzero entries ahead of the offset would select on-true first if it were
  // ignored.
  const auto got = sel(p, contig({2, 3}, 2), t, lay({2, 3}, {1, 2}, 1), f, lay({2, 3}, {0, 1}, 1));
  EXPECT_EQ(got, (std::vector<std::int16_t>{-2, 3, -4, -2, 4, 6}));
  // Narrowed but contiguous operands take the contiguous path from their offsets.
  const std::vector<std::int16_t> t2{0, 0, 1, 2, 3, 4, 5, 6}, f2{0, -1, -2, -3, -4, -5, -6};
  // The predicate is the same, but now on-true reads 1 to 6 and on-false -1 to -6, so a result's
  // magnitude is its position in the view plus one.
  EXPECT_EQ(sel(p, contig({2, 3}, 2), t2, contig({2, 3}, 2), f2, contig({2, 3}, 1)),
            (std::vector<std::int16_t>{-1, 2, -3, -4, 5, 6}));
}

TEST(WhereSelect, EmptyAndRankZero) {
  const std::vector<std::uint8_t> p{1};
  const std::vector<float> t{1}, f{2};
  EXPECT_TRUE((sel(p, contig({0, 2}), t, contig({0, 2}), f, contig({0, 2}))).empty());
  // The zero strides make on-true non-contiguous in form, yet the zero dimension must still give
  // an empty result.
  EXPECT_TRUE((sel(p, contig({0, 2}), t, lay({0, 2}, {0, 0}), f, contig({0, 2}))).empty());
  EXPECT_EQ(sel(p, contig({}), t, contig({}), f, contig({})), (std::vector<float>{1}));
}

TEST(WhereSelect, OutOfRangeViewsPanic) {
  const std::vector<std::uint8_t> p{1, 1, 1};
  const std::vector<float> t{1, 2, 3}, f{4};
  // Every predicate is true, so no on-false value is needed, yet the contiguous path checks each
  // operand's whole range: 3 elements wanted, 1 present.
  EXPECT_EQ(panic_message([&] { (void)sel(p, contig({3}), t, contig({3}), f, contig({3})); }),
            "range end index 3 out of range for slice of length 1");
  // Strided path: only the chosen value is read, and it is checked.
  EXPECT_EQ(sel(p, contig({3}), t, lay({3}, {1}), f, lay({3}, {7})), (std::vector<float>{1, 2, 3}));
  const std::vector<std::uint8_t> p0{0, 0, 0};
  // With all predicates zero, on-false is read at 0, 7 and 14. Index 0 is valid, so the panic
  // comes from the second element.
  EXPECT_EQ(panic_message([&] { (void)sel(p0, contig({3}), t, contig({3}), f, lay({3}, {7})); }),
            "index out of bounds: the len is 1 but the index is 7");
}

}  // namespace
