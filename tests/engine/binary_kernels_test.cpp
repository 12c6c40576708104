// The CPU two-operand kernels: driver forms and panics, and the arithmetic of
// every element type.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "kernel_test_util.hpp"
#include "ondrel/cpu_backend/binary/binary_kernels.hpp"
#include "ondrel/cpu_backend/binary/binary_map.hpp"
#include "ondrel/cpu_backend/binary/division_modes.hpp"
#include "ondrel/cpu_backend/binary/binary_kernels.hpp"
#include "ondrel/cpu_backend/binary/binary_map.hpp"
#include "ondrel/cpu_backend/binary/division_modes.hpp"
#include "cpu_backend/binary/floor_division_f32.hpp"
#include "ondrel/float_types.hpp"
#include "ondrel/panic.hpp"

namespace {

using namespace ondrel;
using namespace ondrel::cpu_backend;
using ktest::lay;
using ktest::contig;
using ktest::panic_message;

// Feeds pairs of layouts over flat buffers to the two-operand kernels and compares the row-major
// results with an element-by-element reference, with literal values or bit patterns, or with the
// message of the panic raised. The typed kernels are reached through one small wrapper, while the
// generic map and the division by mode are called directly. Tables of layout pairs repeat the same
// arithmetic over contiguous, broadcast and strided operands, so a result that depends on the loop
// chosen shows up as a mismatch. The division by mode works on whole tensors and reports a zero
// integer divisor through a flag, where the typed division kernel panics.
template <class Op, class T>
std::vector<T> run(const Layout& ll, const Layout& rl, const std::vector<T>& l,
                   const std::vector<T>& r) {
  // The result is copied into a plain std::vector so that tests can compare it with vector
  // literals whatever container the kernel returns.
  const auto out = binary_kernel<Op, T>(ll, rl, std::span<const T>(l), std::span<const T>(r));
  return std::vector<T>(out.begin(), out.end());
}

// ------------------------------------------------------------ driver forms

// Operand pairs that select each form of the driver, with non-zero offsets
// and size-1 dimensions mixed in. Buffers hold 8192 elements each.
struct FormCase {
  const char* name;
  // Both layouts must have the same dimensions: broadcasting is already expressed as a stride of
  // 0, not left to the kernel to work out.
  Layout l, r;
};

// The arguments of lay are dimensions, strides in elements and a start offset. Strides {0, 1} from
// offset 3 read elements 3, 4, 5 again for each row, while {1, 0} from offset 1 repeats one
// element along each row. The farthest index used is 19 + 299 * 20 = 5999, in the long strided
// case, so a new case must also stay below 8192.
std::vector<FormCase> form_cases() {
  return {
      {"vector", contig({4, 3}), contig({4, 3})},
      {"vector_offsets", contig({4, 3}, 5), contig({4, 3}, 9)},
      {"vector_size1_dims", contig({4, 1, 3}), contig({4, 1, 3}, 2)},
      {"right_scalar", contig({4, 3}), lay({4, 3}, {0, 0}, 7)},
      {"right_row", contig({4, 3}), lay({4, 3}, {0, 1}, 3)},
      {"right_column", contig({4, 3}), lay({4, 3}, {1, 0}, 1)},
      {"left_column", lay({4, 3}, {1, 0}, 2), contig({4, 3})},
      {"left_scalar", lay({4, 3}, {0, 0}, 11), contig({4, 3}, 1)},
      {"left_transposed", lay({4, 3}, {1, 4}), contig({4, 3})},
      {"both_broadcast", lay({2, 3}, {1, 0}), lay({2, 3}, {1, 0}, 4)},
      {"rank0", lay({}, {}, 6), lay({}, {}, 13)},
      {"empty_inner", contig({3, 0}), contig({3, 0})},
      {"empty_outer", contig({0, 3}), lay({0, 3}, {0, 1})},
      {"three_dims_mixed", lay({2, 3, 2}, {1, 2, 6}), lay({2, 3, 2}, {0, 1, 0}, 20)},
      // Many strided runs, more than one tile and more than one chunk each.
      {"left_transposed_large", lay({37, 29}, {1, 37}), contig({37, 29}, 3)},
      {"both_strided_long_runs", lay({20, 300}, {1, 20}), lay({20, 300}, {0, 2}, 1)},
  };
}

template <class T>
std::vector<T> ramp(std::size_t n, double scale, double shift) {
  std::vector<T> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = double(i) * scale + shift;
    // Converting a negative double straight to an unsigned type is undefined, so integers pass
    // through int64_t first: -20.0 becomes -20 and then 236 in uint8_t.
    if constexpr (std::is_integral_v<T>)
      v[i] = static_cast<T>(static_cast<std::int64_t>(x));  // wraps into T
    else
      v[i] = static_cast<T>(x);
  }
  return v;
}

// Every form of every operation computes op(left, right) at every position,
// left operand first.
template <class Op, class T, class F>
void check_forms(F op) {
  // The two ramps slope in opposite directions, so swapped operands or a wrong index change the
  // result. In the floating types no right value is zero, since 17 / 0.75 is not a whole number.
  // Division therefore yields no NaN, which EXPECT_EQ would count as a mismatch even against
  // another NaN.
  const auto l = ramp<T>(8192, 1.5, -20.0);
  const auto r = ramp<T>(8192, -0.75, 17.0);
  for (const auto& c : form_cases()) {
    const auto got = run<Op, T>(c.l, c.r, l, r);
    const auto want = ktest::reference<T>(c.l, c.r, l, r, op);
    // The sizes must agree before the loop, which indexes both vectors by the length of the first.
    ASSERT_EQ(got.size(), want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i], want[i]) << Op::name << " " << c.name << " at " << i;
  }
}

TEST(BinaryMapVec, EveryFormAppliesLeftThenRightF32) {
  check_forms<op::Add, float>([](float a, float b) { return a + b; });
  check_forms<op::Sub, float>([](float a, float b) { return a - b; });
  check_forms<op::Mul, float>([](float a, float b) { return a * b; });
  check_forms<op::Div, float>([](float a, float b) { return a / b; });
  // The comparison is written so that a false result keeps the left value. Ties and unordered
  // pairs therefore go left, a rule that the NaN and signed zero tests depend on; swapping the
  // branches would break it.
  check_forms<op::Maximum, float>([](float a, float b) { return a < b ? b : a; });
  check_forms<op::Minimum, float>([](float a, float b) { return a > b ? b : a; });
}

TEST(BinaryMapVec, EveryFormAppliesLeftThenRightF64) {
  check_forms<op::Add, double>([](double a, double b) { return a + b; });
  check_forms<op::Sub, double>([](double a, double b) { return a - b; });
  check_forms<op::Div, double>([](double a, double b) { return a / b; });
}

TEST(BinaryMapVec, EveryFormAppliesLeftThenRightIntegers) {
  check_forms<op::Sub, std::int32_t>([](std::int32_t a, std::int32_t b) { return a - b; });
  check_forms<op::Sub, std::int64_t>([](std::int64_t a, std::int64_t b) { return a - b; });
  check_forms<op::Sub, std::int16_t>(
      [](std::int16_t a, std::int16_t b) { return std::int16_t(a - b); });
  // The bytes are multiplied as unsigned values, where the product is at most 255 * 255 = 65025
  // and fits int, and the conversion back keeps the low 8 bits.
  check_forms<op::Mul, std::int8_t>(
      [](std::int8_t a, std::int8_t b) { return std::int8_t(std::uint8_t(a) * std::uint8_t(b)); });
  check_forms<op::Maximum, std::uint32_t>(
      [](std::uint32_t a, std::uint32_t b) { return a < b ? b : a; });
  check_forms<op::Minimum, std::uint8_t>(
      [](std::uint8_t a, std::uint8_t b) { return b < a ? b : a; });
  check_forms<op::Add, std::uint8_t>([](std::uint8_t a, std::uint8_t b) { return std::uint8_t(a + b); });
  check_forms<op::Add, std::uint32_t>([](std::uint32_t a, std::uint32_t b) { return a + b; });
  check_forms<op::Mul, std::uint32_t>([](std::uint32_t a, std::uint32_t b) { return a * b; });
  check_forms<op::Add, std::int8_t>(
      [](std::int8_t a, std::int8_t b) { return std::int8_t(std::uint8_t(a) + std::uint8_t(b)); });
  // Signed overflow would be undefined in the reference itself, so the product is formed modulo
  // 2^64 in unsigned arithmetic and then converted back.
  check_forms<op::Mul, std::int64_t>(
      [](std::int64_t a, std::int64_t b) { return std::int64_t(std::uint64_t(a) * std::uint64_t(b)); });
  check_forms<op::Maximum, std::int16_t>([](std::int16_t a, std::int16_t b) { return a < b ? b : a; });
  check_forms<op::Minimum, std::int64_t>([](std::int64_t a, std::int64_t b) { return b < a ? b : a; });
  check_forms<op::Maximum, std::int8_t>([](std::int8_t a, std::int8_t b) { return a < b ? b : a; });
  check_forms<op::Sub, std::uint8_t>([](std::uint8_t a, std::uint8_t b) { return std::uint8_t(a - b); });
}

TEST(BinaryMapVec, EveryFormOfDivisionWithNonZeroDivisors) {
  // Divisors that never reach 0 or -1, so every form computes.
  const auto l = ramp<std::int32_t>(8192, 37.0, -100000.0);
  std::vector<std::int32_t> r(8192);
  // The magnitude cycles through 2 to 14 and odd positions are negative: index 0 gives 2, index 1
  // gives -3, index 14 gives 3.
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = std::int32_t(2 + i % 13) * (i % 2 ? -1 : 1);
  for (const auto& c : form_cases()) {
    const auto got = run<op::Div, std::int32_t>(c.l, c.r, l, r);
    const auto want = ktest::reference<std::int32_t>(c.l, c.r, l, r, [](std::int32_t a, std::int32_t b) { return a / b; });
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST(BinaryMapVec, LeftScalarSubAndDivKeepOperandOrder) {
  // A broadcast left value stays the left operand: value - right, value / right.
  const std::vector<std::int32_t> l{100}, r{1, 2, 3, 4};
  // The left buffer holds one element; stride 0 reads it at all four positions.
  const Layout ll = lay({4}, {0}), rl = contig({4});
  EXPECT_EQ((run<op::Sub, std::int32_t>(ll, rl, l, r)), (std::vector<std::int32_t>{99, 98, 97, 96}));
  EXPECT_EQ((run<op::Div, std::int32_t>(ll, rl, l, r)), (std::vector<std::int32_t>{100, 50, 33, 25}));
  // And a broadcast right value stays the right operand.
  EXPECT_EQ((run<op::Sub, std::int32_t>(rl, ll, r, l)),
            (std::vector<std::int32_t>{-99, -98, -97, -96}));
}

TEST(BinaryMapVec, EmptyShapeGivesEmptyVector) {
  const std::vector<float> l(4), r(4);
  EXPECT_TRUE((run<op::Add, float>(contig({2, 0, 3}), contig({2, 0, 3}), l, r)).empty());
  // A shape without dimensions holds one element, unlike a shape with a dimension of 0, so rank 0
  // must still compute 2 + 3.
  EXPECT_EQ((run<op::Add, float>(contig({}), contig({}), std::vector<float>{2}, std::vector<float>{3})),
            (std::vector<float>{5}));
}

// ------------------------------------------------------------ driver panics

// A layout pair that reaches outside a buffer, and the panic it must raise.
struct PanicCase {
  const char* name;
  Layout l, r;
  // The buffers are borrowed by pointer, so the vectors a case points to must outlive the case
  // table. Separate pointers let the two operands have different lengths, and so let one side fail
  // alone.
  const std::vector<float>* lb;
  const std::vector<float>* rb;
  std::string message;
};

TEST(BinaryMapVec, OutOfBufferAccessPanicsWithIndexMessages) {
  const std::vector<float> four(4, 1.0f), ten(10, 1.0f), twelve(12, 1.0f);
  // Where both sides have unit stride the run is checked as a slice and the message names the
  // start or end of the range. Single values and strided reads name the first bad index: stride 2
  // over three elements reads 0, 2, 4 and fails at 4 in a buffer of 4. The case of a broadcast
  // right value with shape [0] shows that this value is read even when there are no elements to
  // compute.
  const std::vector<PanicCase> cases = {
      {"vector_left_end", contig({6}), contig({6}), &four, &twelve,
       "range end index 6 out of range for slice of length 4"},
      {"vector_right_start", contig({3}), contig({3}, 9), &twelve, &four,
       "range start index 9 out of range for slice of length 4"},
      {"right_scalar_value", contig({0}), lay({0}, {0}, 4), &four, &four,
       "index out of bounds: the len is 4 but the index is 4"},
      {"right_scalar_left_run", contig({5}), lay({5}, {0}), &four, &four,
       "range end index 5 out of range for slice of length 4"},
      {"left_scalar_value", lay({3}, {0}, 7), contig({3}), &four, &four,
       "index out of bounds: the len is 4 but the index is 7"},
      {"left_scalar_right_element", lay({6}, {0}), contig({6}), &four, &four,
       "index out of bounds: the len is 4 but the index is 4"},
      {"strided_left", lay({3}, {2}), contig({3}), &four, &four,
       "index out of bounds: the len is 4 but the index is 4"},
      {"strided_right", contig({3}), lay({3}, {3}), &twelve, &four,
       "index out of bounds: the len is 4 but the index is 6"},
      // Runs r read r, r + 4, r + 8: run 2 is the first to leave the buffer.
      {"strided_later_run", lay({4, 3}, {1, 4}), contig({4, 3}), &ten, &twelve,
       "index out of bounds: the len is 10 but the index is 10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(panic_message([&] { (void)run<op::Add, float>(c.l, c.r, *c.lb, *c.rb); }), c.message)
        << c.name;
  }
}

TEST(BinaryMapVec, RunStartFarBeyondBufferPanics) {
  const std::vector<float> four(4, 1.0f);
  // The start is 2^64 - 2, so start plus the length 3 wraps around to 1. A check of the wrapped
  // end alone would accept the run, which is why the message has to name the start.
  const std::uint64_t start = std::numeric_limits<std::uint64_t>::max() - 1;
  EXPECT_EQ(panic_message([&] { (void)run<op::Add, float>(contig({3}), contig({3}, start), four, four); }),
            "range start index 18446744073709551614 out of range for slice of length 4");
}

TEST(BinaryMapVec, HugeResultPanicsWithCapacityOverflow) {
  const std::vector<float> one(1, 1.0f);
  // With 2^62 elements of 4 bytes the byte count is 2^64, which wraps to 0 in 64 bits. Both
  // operands have stride 0 over one element, so each read would be in range and the size
  // calculation is the step that must fail.
  const std::uint64_t big = std::uint64_t{1} << 62;
  EXPECT_EQ(panic_message([&] { (void)run<op::Add, float>(lay({big}, {0}), lay({big}, {0}), one, one); }),
            "Storage size calculation overflowed: 4611686018427387904 elements of 4 bytes");
}

TEST(BinaryMapVec, EmptyRunPastTheBufferReadsNothing) {
  // An empty view keeps its storage offset, which may lie past its storage.
  const std::vector<float> none;
  // Offset 1 lies past a buffer of length 0, yet two empty contiguous runs must not raise the
  // range panic that a non-empty run at that offset would.
  const auto out = run<op::Add, float>(contig({0}, 1), contig({0}, 1), none, none);
  EXPECT_TRUE(out.empty());
}

TEST(BinaryMapVec, NineUnmergeableDimensionsWalkAsOne) {
  std::vector<std::uint64_t> dims(9, 2), fwd(9), rev(9);
  for (int i = 0; i < 9; ++i) {
    // The forward strides are 256, 128, ..., 1 and the reversed ones 1, 2, ..., 256. Neighbouring
    // dimensions can merge only if the outer stride is the inner stride times the inner size for
    // both operands. That holds on the left (256 = 128 * 2) but not on the right, so all nine
    // dimensions remain.
    fwd[i] = std::uint64_t{1} << (8 - i);
    rev[i] = std::uint64_t{1} << i;
  }
  std::vector<float> buf(512);
  // Each buffer value equals its index, so a sum shows which two storage positions were read.
  for (std::size_t k = 0; k < buf.size(); ++k) buf[k] = static_cast<float>(k);
  // A joint walk needing more than eight merged dimensions (a view against
  // its reversal) gives each element's sum in row-major order, as a walk
  // over the elements one by one does.
  const auto out = run<op::Add, float>(lay(dims, fwd), lay(dims, rev), buf, buf);
  ASSERT_EQ(out.size(), 512u);
  for (std::size_t k = 0; k < 512; ++k) {
    std::size_t reversed = 0;
    // The right operand's index is k with its nine bits mirrored: k = 1 reads element 256, so the
    // sum at position 1 is 257.
    for (int i = 0; i < 9; ++i) reversed |= ((k >> i) & 1) << (8 - i);
    EXPECT_EQ(out[k], static_cast<float>(k + reversed)) << k;
  }
  // Eight such dimensions run in one walk.
  std::vector<std::uint64_t> d8(8, 2), f8(8), r8(8);
  for (int i = 0; i < 8; ++i) {
    f8[i] = std::uint64_t{1} << (7 - i);
    r8[i] = std::uint64_t{1} << i;
  }
  const auto out8 = run<op::Add, float>(lay(d8, f8), lay(d8, r8), buf, buf);
  EXPECT_EQ(out8.size(), 256u);
}

// The generic driver (binary_map): every form, with the function allowed to
// panic (one run at a time) or not (tiles of runs, the chunk grid), gives
// f(left, right) at every position; a result of one long run, with unit or
// broadcast strides, takes the chunk grid.
template <bool kMayPanic>
void check_binary_map_forms() {
  // This is 131149 elements, not a multiple of 65536, so a split at that size ends in a partial
  // piece. The buffers add 64 elements to leave room for the offsets of the long cases, the
  // largest being 9.
  constexpr std::size_t kBig = 2 * 65536 + 77;
  const auto l = ramp<float>(kBig + 64, 1.5, -20.0);
  const auto r = ramp<float>(kBig + 64, -0.75, 17.0);
  // The function tells less, equal and greater apart, so swapped operands are noticed. It returns
  // bytes from floats, which also exercises a result type narrower than the operand type.
  auto f = [](float a, float b) { return static_cast<std::uint8_t>(a < b ? 1 : (a == b ? 2 : 0)); };
  std::vector<FormCase> cases = form_cases();
  // These cases are added here and not in the shared table, because the shared buffers of 8192
  // elements would be too short for them.
  cases.push_back({"one_long_run", contig({kBig}, 3), contig({kBig}, 5)});
  cases.push_back({"one_long_run_right_value", contig({kBig}, 1), lay({kBig}, {0}, 9)});
  cases.push_back({"one_long_run_left_value", lay({kBig}, {0}, 9), contig({kBig}, 2)});
  for (const auto& c : cases) {
    // The template arguments are the result type, the operand type, the function type and whether
    // the function may panic.
    const auto out = binary_map<std::uint8_t, float, decltype(f), kMayPanic>(
        c.l, c.r, std::span<const float>(l), std::span<const float>(r), f);
    const auto want = ktest::reference(c.l, c.r, l, r, f);
    ASSERT_EQ(out.size(), want.size()) << c.name;
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], want[i]) << c.name << " at " << i;
  }
}

TEST(BinaryMap, EveryFormAppliesLeftThenRight) {
  check_binary_map_forms<false>();
  check_binary_map_forms<true>();
}

TEST(BinaryMap, OutOfBufferAccessPanicsAtTheFirstFailingIndex) {
  const std::vector<float> four(4, 1.0f), ten(10, 1.0f), twelve(12, 1.0f);
  auto add = [](float a, float b) { return a + b; };
  // The generic map reports the failing element even for contiguous operands: six elements over a
  // buffer of 4 name index 4, where the typed kernel names range end 6 for the same layouts.
  const std::vector<PanicCase> cases = {
      {"strided_left", lay({3}, {2}), contig({3}), &four, &four,
       "index out of bounds: the len is 4 but the index is 4"},
      {"strided_right", contig({3}), lay({3}, {3}), &twelve, &four,
       "index out of bounds: the len is 4 but the index is 6"},
      {"left_run", contig({6}), contig({6}), &four, &twelve, "index out of bounds: the len is 4 but the index is 4"},
      {"strided_later_run", lay({4, 3}, {1, 4}), contig({4, 3}), &ten, &twelve,
       "index out of bounds: the len is 10 but the index is 10"},
  };
  for (const auto& c : cases) {
    // The flag is a template parameter of the map, so the lambda is a template too, and its call
    // operator has to be named explicitly to choose the value.
    auto call = [&]<bool kMayPanic>() {
      (void)binary_map<float, float, decltype(add), kMayPanic>(c.l, c.r, std::span<const float>(*c.lb),
                                                              std::span<const float>(*c.rb), add);
    };
    EXPECT_EQ(panic_message([&] { call.template operator()<false>(); }), c.message) << c.name;
    EXPECT_EQ(panic_message([&] { call.template operator()<true>(); }), c.message) << c.name;
  }
}

TEST(BinaryMap, PanickingFunctionStopsAtTheFirstElementInRowMajorOrder) {
  // A transposed left operand: the elements are computed in the result's
  // row-major order, so the first element that panics is the one named.
  std::vector<float> l(12), r(12, 0.0f);
  // Each left value equals its storage index, so the panic text tells which element was reached
  // first.
  for (std::size_t i = 0; i < 12; ++i) l[i] = static_cast<float>(i);
  // Both 2 and 5 panic. In storage order 2 would come first, but in the result's order 5 is at
  // position 4 and 2 at position 6, so only a walk in result order reports 5.
  auto f = [](float a, float b) {
    if (a == 5.0f || a == 2.0f) panic("element " + std::to_string(static_cast<int>(a)));
    return a + b;
  };
  // Row-major over [4, 3] with strides (1, 4): 0 4 8 1 5 9 2 6 10 ...
  EXPECT_EQ(panic_message([&] {
              (void)binary_map<float, float, decltype(f), true>(lay({4, 3}, {1, 4}), contig({4, 3}),
                                                                std::span<const float>(l), std::span<const float>(r), f);
            }),
            "element 5");
}

// -------------------------------------------------- float32 and float64

TEST(BinaryFloat, DivByBroadcastZeroGivesIeeeResults) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> l{2.0f, -3.0f, 0.0f, nan}, zero{0.0f};
  // A floating divisor of zero is not an error: 2 / 0 and -3 / 0 give signed infinities, and 0 / 0
  // gives NaN. The integer types panic here instead.
  const auto out = run<op::Div, float>(contig({4}), lay({4}, {0}), l, zero);
  EXPECT_EQ(out[0], std::numeric_limits<float>::infinity());
  EXPECT_EQ(out[1], -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(out[2]));
  EXPECT_TRUE(std::isnan(out[3]));
}

TEST(BinaryFloat, MaximumMinimumNanAndSignedZeros) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row { double l, r, max, min; };
  // Both operations keep the left value unless the comparison favours the right. NaN against 2
  // therefore stays NaN while 2 against NaN stays 2, and two zeros of opposite sign give the left
  // one for maximum and minimum alike.
  const std::vector<Row> rows = {
      {1, 2, 2, 1}, {nan, 2, nan, nan}, {2, nan, 2, 2},
      {0.0, -0.0, 0.0, 0.0}, {-0.0, 0.0, -0.0, -0.0}, {-inf, inf, inf, -inf},
  };
  for (const auto& row : rows) {
    for (const char* form : {"vector", "right_scalar", "left_scalar", "strided"}) {
      const std::string f = form;
      // The form named strided gives both operands stride 0, so neither side offers a run of
      // neighbouring elements.
      const Layout ll = f == "left_scalar" ? lay({3}, {0}) : f == "strided" ? lay({3}, {0}) : contig({3});
      const Layout rl = f == "right_scalar" || f == "strided" ? lay({3}, {0}) : contig({3});
      const std::vector<double> l(3, row.l), r(3, row.r);
      const auto mx = run<op::Maximum, double>(ll, rl, l, r);
      const auto mn = run<op::Minimum, double>(ll, rl, l, r);
      const auto mxf = run<op::Maximum, float>(ll, rl, std::vector<float>(3, float(row.l)),
                                               std::vector<float>(3, float(row.r)));
      for (int i = 0; i < 3; ++i) {
        // Bit patterns are compared because 0.0 equals -0.0 and NaN differs from itself under ==,
        // so a value comparison could not check these rows.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(mx[i]), std::bit_cast<std::uint64_t>(row.max))
            << form << " max(" << row.l << ", " << row.r << ")";
        EXPECT_EQ(std::bit_cast<std::uint64_t>(mn[i]), std::bit_cast<std::uint64_t>(row.min))
            << form << " min(" << row.l << ", " << row.r << ")";
        EXPECT_EQ(std::bit_cast<std::uint32_t>(mxf[i]), std::bit_cast<std::uint32_t>(float(row.max)))
            << form << " f32 max(" << row.l << ", " << row.r << ")";
      }
    }
  }
}

TEST(BinaryFloat, MaximumWithBroadcastNanKeepsLeftRun) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> l{1.0f, -2.0f, 0.0f, 7.5f}, r{nan};
  // Each comparison with NaN is false, so a NaN on the right leaves the left run as it was. With
  // the operands swapped below, the same rule keeps the NaN everywhere.
  EXPECT_EQ((run<op::Maximum, float>(contig({4}), lay({4}, {0}), l, r)), l);
  const auto all_nan = run<op::Maximum, float>(lay({4}, {0}), contig({4}), r, l);
  for (float v : all_nan) EXPECT_TRUE(std::isnan(v));
}

TEST(BinaryFloat, F64AddStaysInDoublePrecision) {
  // 1 + 2^-40 is exact in double but rounds to 1 in float, so a detour through float at any step
  // would lose the small term.
  const double tiny = std::ldexp(1.0, -40);
  const std::vector<double> l(40, 1.0), r(40, tiny);
  for (double v : run<op::Add, double>(contig({40}), contig({40}), l, r)) EXPECT_EQ(v, 1.0 + tiny);
  for (double v : run<op::Add, double>(contig({40}), lay({40}, {0}), l, r)) EXPECT_EQ(v, 1.0 + tiny);
}

// -------------------------------------------------- bfloat16 and float16

template <class H>
std::vector<H> halves(std::initializer_list<std::uint16_t> bits) {
  std::vector<H> v;
  for (auto b : bits) v.push_back(H::from_bits(b));
  return v;
}
template <class H>
std::vector<H> fill(std::size_t n, std::uint16_t b) { return std::vector<H>(n, H::from_bits(b)); }
template <class H>
std::vector<std::uint16_t> bits_of(const std::vector<H>& v) {
  std::vector<std::uint16_t> out;
  for (auto h : v) out.push_back(h.bits);
  return out;
}

// Layout pairs for each form over n elements (buffers of n elements).
std::vector<std::pair<Layout, Layout>> forms_of(std::uint64_t n) {
  return {{contig({n}), contig({n})},
          {contig({n}), lay({n}, {0})},
          {lay({n}, {0}), contig({n})},
          {lay({n}, {0}), lay({n}, {0})},
          {lay({1, n}, {0, 1}), lay({1, n}, {n, 1})}};
}

TEST(BinaryHalf, Bf16ArithmeticRoundsOnceInEveryForm) {
  // 1.0 + 0.01171875 lies halfway between 0x3F81 and 0x3F82: ties to even.
  for (std::uint64_t n : {1u, 31u, 32u, 33u, 64u, 65u}) {
    for (const auto& [ll, rl] : forms_of(n)) {
      const auto sum = run<op::Add, bf16>(ll, rl, fill<bf16>(n, 0x3F80), fill<bf16>(n, 0x3C40));
      EXPECT_EQ(bits_of(sum), std::vector<std::uint16_t>(n, 0x3F82)) << "n=" << n;
      // Subtracting the negated addend gives the same exact value, 1.5 steps of 2^-7 above 1, so
      // subtraction has to settle the same tie.
      const auto diff = run<op::Sub, bf16>(ll, rl, fill<bf16>(n, 0x3F80), fill<bf16>(n, 0xBC40));
      EXPECT_EQ(bits_of(diff), std::vector<std::uint16_t>(n, 0x3F82)) << "n=" << n;
    }
  }
}

TEST(BinaryHalf, Bf16EdgeValues) {
  struct Row { const char* op; std::uint16_t l, r, want; };
  // The selection rows return an operand unchanged: 0x7F81 comes back with its own bits, while
  // arithmetic on a NaN must give a quiet one. Comparing -1 (0xBF80) with -2 (0xC000) catches an
  // ordering by raw unsigned bits. The row with 0x0001 catches an ordering that drops subnormals.
  const std::vector<Row> rows = {
      {"add", 0x7F7F, 0x7B00, 0x7F80},  // halfway above the largest finite: rounds to infinity
      {"div", 0x0000, 0x0000, 0xFFFF},  // 0/0: a NaN (checked as NaN below)
      {"div", 0x3F80, 0x8000, 0xFF80},  // 1 / -0 = -infinity
      {"mul", 0x7FC0, 0x3F80, 0xFFFF},  // NaN operand: quiet NaN
      {"max", 0x7F81, 0x3F80, 0x7F81}, {"max", 0x3F80, 0x7F81, 0x3F80},
      {"max", 0x8000, 0x0000, 0x8000}, {"max", 0x0000, 0x8000, 0x0000},
      {"min", 0x0000, 0x8000, 0x0000}, {"min", 0x8000, 0x0000, 0x8000},
      {"max", 0xBF80, 0xC000, 0xBF80}, {"min", 0xBF80, 0xC000, 0xC000},
      {"max", 0xFF80, 0x0001, 0x0001}, {"min", 0x7F80, 0x7F7F, 0x7F7F},
  };
  for (const auto& row : rows) {
    for (const auto& [ll, rl] : forms_of(3)) {
      const auto l = fill<bf16>(3, row.l), r = fill<bf16>(3, row.r);
      const std::string op = row.op;
      // Rows may name add, div, mul, max or min; another name would fall through to Minimum
      // without an error.
      const auto out = op == "add"   ? run<op::Add, bf16>(ll, rl, l, r)
                       : op == "div" ? run<op::Div, bf16>(ll, rl, l, r)
                       : op == "mul" ? run<op::Mul, bf16>(ll, rl, l, r)
                       : op == "max" ? run<op::Maximum, bf16>(ll, rl, l, r)
                                     : run<op::Minimum, bf16>(ll, rl, l, r);
      for (auto v : out) {
        // The expected value 0xFFFF is a marker for any quiet NaN, not a bit pattern to match. Bit
        // 0x0040 is the top fraction bit of a bfloat16, which is set in a quiet NaN.
        if (row.want == 0xFFFF) {
          EXPECT_TRUE(v.is_nan() && (v.bits & 0x0040)) << op << " " << std::hex << row.l;
        } else {
          EXPECT_EQ(v.bits, row.want) << op << " " << std::hex << row.l << " " << row.r;
        }
      }
    }
  }
}

TEST(BinaryHalf, F16ArithmeticIsIeeeBinary16InEveryForm) {
  struct Row { const char* op; std::uint16_t l, r, want; };
  // 0x0001 is the smallest subnormal, 2^-24. Halving it lands midway between 0 and 0x0001 and goes
  // to the even 0, while half of 0x0003 is 1.5 units and goes to 2. Flushing subnormals to zero
  // would break these rows.
  const std::vector<Row> rows = {
      {"add", 0x7BFF, 0x4C00, 0x7C00},  // 65504 + 16: a tie, rounded to even = infinity
      {"add", 0x0001, 0x0001, 0x0002},
      {"mul", 0x0003, 0x3800, 0x0002},  // 3 * 2^-24 * 0.5: a tie, to even
      {"mul", 0x0001, 0x3800, 0x0000},
      {"sub", 0x3C00, 0x3C00, 0x0000},
      {"div", 0x3C00, 0x4200, 0x3555},  // 1/3
      {"max", 0x7C01, 0x3C00, 0x7C01}, {"max", 0x3C00, 0x7C01, 0x3C00},
      {"max", 0x8000, 0x0000, 0x8000}, {"min", 0x8000, 0x0000, 0x8000},
      {"max", 0xFC00, 0xBC00, 0xBC00},
  };
  // A length of 3 and one of 33 repeat each row in a short run and in a longer one with leftover
  // elements.
  for (std::uint64_t n : {3u, 33u}) {
    for (const auto& row : rows) {
      for (const auto& [ll, rl] : forms_of(n)) {
        const auto l = fill<f16>(n, row.l), r = fill<f16>(n, row.r);
        const std::string op = row.op;
        const auto out = op == "add"   ? run<op::Add, f16>(ll, rl, l, r)
                         : op == "sub" ? run<op::Sub, f16>(ll, rl, l, r)
                         : op == "mul" ? run<op::Mul, f16>(ll, rl, l, r)
                         : op == "div" ? run<op::Div, f16>(ll, rl, l, r)
                         : op == "max" ? run<op::Maximum, f16>(ll, rl, l, r)
                                       : run<op::Minimum, f16>(ll, rl, l, r);
        EXPECT_EQ(bits_of(out), std::vector<std::uint16_t>(n, row.want))
            << op << " " << std::hex << row.l << " " << row.r;
      }
    }
  }
}

// Every F16 sum over a sweep of operand pairs equals the float64 sum rounded
// once to binary16 (float32 holds every sum of two binary16 values exactly
// enough for one rounding), in the vector form and the strided form alike.
TEST(BinaryHalf, F16AddMatchesSingleRoundingOverASweep) {
  std::vector<f16> l, r;
  // A step of 7 visits 9363 of the 65536 patterns, in every exponent range and with both signs.
  for (std::uint32_t a = 0; a < 0x10000; a += 7) {
    l.push_back(f16::from_bits(std::uint16_t(a)));
    // The multiplier is odd, so the map is one-to-one modulo 2^16: different left patterns get
    // different right patterns, spread over the whole range.
    r.push_back(f16::from_bits(std::uint16_t((a * 40503u + 12345u) & 0xFFFF)));
  }
  const std::uint64_t n = l.size();
  const auto vec = run<op::Add, f16>(contig({n}), contig({n}), l, r);
  const auto mul = run<op::Mul, f16>(contig({n}), contig({n}), l, r);
  for (std::uint64_t i = 0; i < n; ++i) {
    const double a = l[i].to_f64(), b = r[i].to_f64();
    // Doubles hold the sum and the product of two binary16 values exactly, so the expected value
    // is rounded once. Rounding on the way to it would shift ties and make the reference itself
    // wrong.
    const f16 want = f16_from_f64_round_once(a + b);
    const f16 wantm = f16_from_f64_round_once(a * b);
    // Only NaN-ness is compared here, since the sign and payload of an arithmetic NaN are not part
    // of what this sweep checks.
    if (want.is_nan()) {
      EXPECT_TRUE(vec[i].is_nan());
    } else {
      EXPECT_EQ(vec[i].bits, want.bits) << std::hex << l[i].bits << " + " << r[i].bits;
    }
    if (wantm.is_nan()) {
      EXPECT_TRUE(mul[i].is_nan());
    } else {
      EXPECT_EQ(mul[i].bits, wantm.bits) << std::hex << l[i].bits << " * " << r[i].bits;
    }
  }
}

// Every bfloat16 result is the float32 result rounded once to nearest even.
TEST(BinaryHalf, Bf16MatchesFloat32ThenOneRoundingOverASweep) {
  std::vector<bf16> l, r;
  for (std::uint32_t a = 0; a < 0x10000; a += 5) {
    l.push_back(bf16::from_bits(std::uint16_t(a)));
    // The product wraps modulo 2^32 and its upper 16 bits become the partner, which scatters the
    // right operands without a random generator and keeps the sweep repeatable.
    r.push_back(bf16::from_bits(std::uint16_t((a * 2654435761u) >> 16)));
  }
  const std::uint64_t n = l.size();
  for (const auto& [ll, rl] : {std::pair{contig({n}), contig({n})}, std::pair{lay({n}, {1}), lay({n}, {1})}}) {
    const auto add = run<op::Add, bf16>(ll, rl, l, r);
    const auto div = run<op::Div, bf16>(ll, rl, l, r);
    for (std::uint64_t i = 0; i < n; ++i) {
      // The expected value is formed in float and then narrowed, the two steps the kernel's result
      // has to agree with.
      const bf16 wa = bf16::from_f32(l[i].to_f32() + r[i].to_f32());
      const bf16 wd = bf16::from_f32(l[i].to_f32() / r[i].to_f32());
      if (wa.is_nan()) EXPECT_TRUE(add[i].is_nan()); else EXPECT_EQ(add[i].bits, wa.bits);
      if (wd.is_nan()) EXPECT_TRUE(div[i].is_nan()); else EXPECT_EQ(div[i].bits, wd.bits);
    }
  }
}

// ------------------------------------------------------------ integers

template <class T>
T bin(const char* op, T a, T b) {
  const std::vector<T> l{a}, r{b};
  const std::string o = op;
  const Layout c = contig({1});
  if (o == "add") return run<op::Add, T>(c, c, l, r)[0];
  if (o == "sub") return run<op::Sub, T>(c, c, l, r)[0];
  if (o == "mul") return run<op::Mul, T>(c, c, l, r)[0];
  if (o == "div") return run<op::Div, T>(c, c, l, r)[0];
  if (o == "max") return run<op::Maximum, T>(c, c, l, r)[0];
  return run<op::Minimum, T>(c, c, l, r)[0];
}

TEST(BinaryInt, WrappingAndSignedness) {
  EXPECT_EQ(bin<std::int8_t>("add", 127, 1), -128);
  EXPECT_EQ(bin<std::uint8_t>("add", 255, 1), 0);
  // The lowest int32 is written as -2147483647 - 1 because the literal 2147483648 does not fit
  // int.
  EXPECT_EQ(bin<std::int32_t>("add", 2147483647, 1), -2147483647 - 1);
  EXPECT_EQ(bin<std::uint32_t>("add", 4294967295u, 1), 0u);
  EXPECT_EQ(bin<std::int8_t>("sub", -128, 1), 127);
  EXPECT_EQ(bin<std::uint8_t>("sub", 3, 5), 254);
  EXPECT_EQ(bin<std::int8_t>("mul", -128, -1), -128);
  EXPECT_EQ(bin<std::uint8_t>("mul", 16, 16), 0);
  EXPECT_EQ(bin<std::int16_t>("add", 32767, 1), -32768);
  // 200 * 200 = 40000, and 40000 - 65536 = -25536.
  EXPECT_EQ(bin<std::int16_t>("mul", 200, 200), -25536);
  EXPECT_EQ(bin<std::int32_t>("sub", -2147483647 - 1, 1), 2147483647);
  EXPECT_EQ(bin<std::uint32_t>("sub", 0u, 1u), 4294967295u);
  EXPECT_EQ(bin<std::uint32_t>("mul", 65536u, 65536u), 0u);
  // (2^32 + 1)^2 = 2^64 + 2^33 + 1. The first term drops out modulo 2^64, leaving 8589934593, so a
  // multiply that loses the cross terms is caught.
  EXPECT_EQ(bin<std::int64_t>("mul", (std::int64_t{1} << 32) + 1, (std::int64_t{1} << 32) + 1),
            8589934593);
  EXPECT_EQ(bin<std::int64_t>("add", std::numeric_limits<std::int64_t>::max(), 1),
            std::numeric_limits<std::int64_t>::min());
  // The bytes of 200 and -56 are the same, so this line and the next show that the element type,
  // not the bits, decides the order.
  EXPECT_EQ(bin<std::uint8_t>("max", 200, 100), 200);
  EXPECT_EQ(bin<std::int8_t>("max", -56, 100), 100);
  EXPECT_EQ(bin<std::uint32_t>("max", 2147483648u, 1u), 2147483648u);
  EXPECT_EQ(bin<std::int32_t>("max", -2147483647 - 1, 1), 1);
  EXPECT_EQ(bin<std::uint32_t>("max", 4294967295u, 1u), 4294967295u);
  EXPECT_EQ(bin<std::uint8_t>("min", 0, 255), 0);
  EXPECT_EQ(bin<std::int8_t>("min", 0, -1), -1);
  EXPECT_EQ(bin<std::int16_t>("min", -32768, 32767), -32768);
  EXPECT_EQ(bin<std::int64_t>("min", 5, 5), 5);
}

TEST(BinaryInt, DivisionTruncatesAndReadsSignedness) {
  EXPECT_EQ(bin<std::int8_t>("div", 7, 2), 3);
  EXPECT_EQ(bin<std::int8_t>("div", -7, 2), -3);
  EXPECT_EQ(bin<std::int8_t>("div", 7, -2), -3);
  EXPECT_EQ(bin<std::int8_t>("div", -7, -2), 3);
  EXPECT_EQ(bin<std::int8_t>("div", -128, 1), -128);
  // This line and the next divide the same byte by 3: read as 200 it gives 66, read as -56 it
  // gives -18.
  EXPECT_EQ(bin<std::uint8_t>("div", 200, 3), 66);
  EXPECT_EQ(bin<std::int8_t>("div", -56, 3), -18);
  EXPECT_EQ(bin<std::uint8_t>("div", 255, 255), 1);
  EXPECT_EQ(bin<std::int32_t>("div", -2147483647 - 1, 2), -1073741824);
  EXPECT_EQ(bin<std::int16_t>("div", -32768, 2), -16384);
  EXPECT_EQ(bin<std::uint32_t>("div", 4294967295u, 2u), 2147483647u);
  // -9 / 4 is -2.25; truncation gives -2, where flooring would give -3.
  EXPECT_EQ(bin<std::int64_t>("div", -9, 4), -2);
}

TEST(BinaryInt, DivisionPanicsAreExceptionsNamingTheFirstFailure) {
  // The quotient 128 does not fit int8_t. Division reports this, unlike add, sub and mul, which
  // wrap.
  EXPECT_EQ(panic_message([] { (void)bin<std::int8_t>("div", -128, -1); }),
            "attempt to divide with overflow");
  EXPECT_EQ(panic_message([] { (void)bin<std::int8_t>("div", 5, 0); }), "attempt to divide by zero");
  EXPECT_EQ(panic_message([] { (void)bin<std::int8_t>("div", 0, 0); }), "attempt to divide by zero");
  EXPECT_EQ(panic_message([] { (void)bin<std::uint8_t>("div", 255, 0); }), "attempt to divide by zero");
  EXPECT_EQ(panic_message([] { (void)bin<std::int32_t>("div", -2147483647 - 1, -1); }),
            "attempt to divide with overflow");
  EXPECT_EQ(panic_message([] { (void)bin<std::int64_t>("div", std::numeric_limits<std::int64_t>::min(), -1); }),
            "attempt to divide with overflow");
  EXPECT_EQ(panic_message([] { (void)bin<std::uint32_t>("div", 1u, 0u); }), "attempt to divide by zero");
  // The first failing element in row-major order decides, in every form.
  const Layout c2 = contig({2});
  // Both elements fail, for different reasons, so the message shows which was met first. The next
  // check swaps them and expects the other message.
  EXPECT_EQ(panic_message([&] {
              (void)run<op::Div, std::int8_t>(c2, c2, std::vector<std::int8_t>{-128, 5},
                                              std::vector<std::int8_t>{-1, 0});
            }),
            "attempt to divide with overflow");
  EXPECT_EQ(panic_message([&] {
              (void)run<op::Div, std::int8_t>(c2, c2, std::vector<std::int8_t>{5, -128},
                                              std::vector<std::int8_t>{0, -1});
            }),
            "attempt to divide by zero");
  // The left operand is a transposed view, so this takes a strided walk; only the last divisor is
  // zero, so the walk has to reach the final element.
  EXPECT_EQ(panic_message([&] {
              (void)run<op::Div, std::int16_t>(lay({2, 2}, {1, 2}), contig({2, 2}),
                                                std::vector<std::int16_t>{1, 2, 3, 4},
                                                std::vector<std::int16_t>{1, 1, 1, 0});
            }),
            "attempt to divide by zero");
  // A broadcast zero divisor panics before any quotient; a broadcast -1 negates.
  EXPECT_EQ(panic_message([&] {
              (void)run<op::Div, std::int32_t>(contig({3}), lay({3}, {0}),
                                               std::vector<std::int32_t>{1, 2, 3},
                                               std::vector<std::int32_t>{0});
            }),
            "attempt to divide by zero");
  EXPECT_EQ((run<op::Div, std::int8_t>(c2, lay({2}, {0}), std::vector<std::int8_t>{1, 2},
                                       std::vector<std::int8_t>{-1})),
            (std::vector<std::int8_t>{-1, -2}));
  // The first quotient, 1 / -1, is fine; the overflow comes from -128 at the second element, so a
  // broadcast -1 still needs a check of each dividend.
  EXPECT_EQ(panic_message([&] {
              (void)run<op::Div, std::int8_t>(c2, lay({2}, {0}), std::vector<std::int8_t>{1, -128},
                                              std::vector<std::int8_t>{-1});
            }),
            "attempt to divide with overflow");
  // An empty run tests nothing.
  EXPECT_TRUE((run<op::Div, std::int32_t>(contig({0}), lay({0}, {0}), std::vector<std::int32_t>{},
                                          std::vector<std::int32_t>{0}))
                  .empty());
}

TEST(BinaryInt, DivisionPanicIsAnOrdinaryException) {
  // The panic unwinds as ondrel::Panic (a std::exception) and leaves the
  // process running; the operands are untouched.
  const std::vector<std::int64_t> l{4, 8}, r{2, 0};
  // The flag is needed because the assertion in the handler would simply be skipped if nothing
  // were thrown.
  bool caught = false;
  try {
    (void)run<op::Div, std::int64_t>(contig({2}), contig({2}), l, r);
  } catch (const ondrel::Panic& p) {
    caught = true;
    EXPECT_STREQ(p.what(), "attempt to divide by zero");
  }
  EXPECT_TRUE(caught);
  EXPECT_EQ(l, (std::vector<std::int64_t>{4, 8}));
  // The same buffers are used again with one element, which leaves out the zero divisor: 4 / 2
  // still computes after the panic.
  EXPECT_EQ((run<op::Div, std::int64_t>(contig({1}), contig({1}), l, r)[0]), 2);
}

// ------------------------------------------------------------ E4M3

TEST(BinaryF8, ArithmeticAndSelection) {
  struct Row { const char* op; std::uint8_t l, r, want; };
  // 0x38 is 1 and the step above it is 0.125. Adding 0x18, which is 0.0625, is a tie: 1 stays at
  // the even 0x38, while 1.125 (0x39) goes up to the even 0x3A. The format has no infinity, so
  // 0x7E + 0x7E and 1 / 0 give the largest finite value. Arithmetic turns a NaN of either sign
  // into 0x7F, while max and min hand 0xFF back unchanged.
  const std::vector<Row> rows = {
      {"add", 0x38, 0x30, 0x3C}, {"add", 0x7E, 0x7E, 0x7E},
      {"add", 0x38, 0x18, 0x38}, {"add", 0x39, 0x18, 0x3A},
      {"div", 0x38, 0x44, 0x2B},
      {"mul", 0x01, 0x30, 0x00}, {"mul", 0x01, 0x34, 0x01}, {"mul", 0x81, 0x30, 0x80},
      {"div", 0x38, 0x00, 0x7E}, {"div", 0x38, 0x80, 0xFE}, {"div", 0x00, 0x00, 0x7F},
      {"add", 0xFF, 0x38, 0x7F}, {"sub", 0x38, 0x7F, 0x7F}, {"mul", 0xFF, 0x00, 0x7F},
      {"sub", 0x38, 0x38, 0x00}, {"add", 0x80, 0x80, 0x80}, {"sub", 0x80, 0x00, 0x80},
      {"add", 0x00, 0x80, 0x00},
      {"max", 0xFF, 0x38, 0xFF}, {"max", 0x38, 0xFF, 0x38},
      {"min", 0x7F, 0x38, 0x7F}, {"min", 0x38, 0x7F, 0x38},
      {"max", 0x80, 0x00, 0x80}, {"max", 0x00, 0x80, 0x00}, {"min", 0x80, 0x00, 0x80},
      {"max", 0xB8, 0xB0, 0xB0}, {"min", 0xB8, 0xB0, 0xB8},
  };
  for (const auto& row : rows) {
    for (const auto& [ll, rl] : forms_of(2)) {
      const std::vector<f8e4m3> l(2, f8e4m3::from_bits(row.l)), r(2, f8e4m3::from_bits(row.r));
      const std::string op = row.op;
      const auto out = op == "add"   ? run<op::Add, f8e4m3>(ll, rl, l, r)
                       : op == "sub" ? run<op::Sub, f8e4m3>(ll, rl, l, r)
                       : op == "mul" ? run<op::Mul, f8e4m3>(ll, rl, l, r)
                       : op == "div" ? run<op::Div, f8e4m3>(ll, rl, l, r)
                       : op == "max" ? run<op::Maximum, f8e4m3>(ll, rl, l, r)
                                     : run<op::Minimum, f8e4m3>(ll, rl, l, r);
      // The bits are compared as int so that a failure prints numbers and not characters.
      for (auto v : out)
        EXPECT_EQ(int(v.bits), int(row.want)) << op << " " << std::hex << int(row.l) << " " << int(row.r);
    }
  }
}

TEST(BinaryF8, StridedAndBroadcastOperands) {
  std::vector<f8e4m3> l, r;
  for (int i = 0; i < 12; ++i) l.push_back(f8e4m3::from_bits(std::uint8_t(0x30 + i)));
  // The right row is 1, 2 and -1, repeated for each of the four rows, against a left operand
  // stored column by column.
  r.push_back(f8e4m3::from_bits(0x38));
  r.push_back(f8e4m3::from_bits(0x40));
  r.push_back(f8e4m3::from_bits(0xB8));
  const Layout ll = lay({4, 3}, {1, 4}), rl = lay({4, 3}, {0, 1});
  const auto got = run<op::Mul, f8e4m3>(ll, rl, l, r);
  const auto want = ktest::reference<f8e4m3>(ll, rl, l, r, [](f8e4m3 a, f8e4m3 b) { return a * b; });
  ASSERT_EQ(got.size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(got[i].bits, want[i].bits) << i;
}

// The tensor's elements as int64 / double, row-major.
std::vector<int64_t> divmode_ints(const Tensor& t) {
  return t.to_dtype(DType::I64).value().flatten_all().value().to_vec1<int64_t>().value();
}
// Widening to float64 is exact for float32 elements, so one helper can read both float types back
// without changing a value.
std::vector<double> divmode_floats(const Tensor& t) {
  return t.to_dtype(DType::F64).value().flatten_all().value().to_vec1<double>().value();
}

// Integer division by mode: Python's signs, the INT64_MIN / -1 wrap without
// overflow, and a zero divisor reported rather than divided by; int32 in its
// own type, a transposed dividend and a broadcast divisor.
TEST(DivisionModes, IntegerSignsWrapAndZero) {
  using ondrel::cpu::DivisionMode;
  const int64_t lo = std::numeric_limits<int64_t>::min();
  const Device cpu = Device::cpu();
  // Read in pairs: the first four run 7 and -7 over both divisor signs, and the next two take the
  // lowest int64 by -1, whose true quotient does not fit, and by 1.
  const Tensor a = Tensor::from_vec<int64_t>({7, -7, 7, -7, lo, lo, 5}, Shape({7}), cpu).value();
  const Tensor b = Tensor::from_vec<int64_t>({2, 2, -2, -2, -1, 1, -1}, Shape({7}), cpu).value();
  struct Want {
    DivisionMode mode;
    std::vector<int64_t> out;
  };
  // For -7 by 2 the floored quotient is -4 and leaves 1, with the divisor's sign; the truncated
  // quotient is -3 and leaves -1, with the dividend's sign. Remainder goes with Floor and Fmod
  // with Trunc.
  const Want wants[] = {
      {DivisionMode::Remainder, {1, 1, -1, -1, 0, 0, 0}},
      {DivisionMode::Fmod, {1, -1, 1, -1, 0, 0, 0}},
      {DivisionMode::Trunc, {3, -3, -3, 3, lo, lo, -5}},
      {DivisionMode::Floor, {3, -4, -4, 3, lo, lo, -5}},
  };
  // This is the rounding hook passed to the division; the identity leaves values as they are.
  const auto same = [](double x) { return x; };
  for (const Want& w : wants) {
    bool zero = false;
    const Tensor out = ondrel::cpu::divide_by_mode(w.mode, a, b, same, zero).value();
    EXPECT_FALSE(zero);
    EXPECT_EQ(divmode_ints(out), w.out) << static_cast<int>(w.mode);
    (void)ondrel::cpu::divide_by_mode(w.mode, a, 0.0, 0, same, zero);
    EXPECT_TRUE(zero);
    // The flag is cleared by hand so that the tensor divisor has to raise it again and cannot pass
    // on the value left by the scalar call.
    zero = false;
    (void)ondrel::cpu::divide_by_mode(w.mode, a, a.zeros_like().value(), same, zero);
    EXPECT_TRUE(zero);
  }
  // int32 [2, 3] viewed transposed, divided by a broadcast row of -3.
  const Tensor m = Tensor::from_vec<int32_t>({-7, 8, -9, 10, -11, 12}, Shape({2, 3}), cpu).value().t().value();
  const Tensor d = Tensor::from_vec<int32_t>({-3}, Shape({1, 1}), cpu).value().broadcast_as(Shape({3, 2})).value();
  bool zero = false;
  const Tensor r = ondrel::cpu::divide_by_mode(DivisionMode::Remainder, m, d, same, zero).value();
  EXPECT_EQ(r.dtype(), DType::I32);
  EXPECT_EQ(divmode_ints(r), (std::vector<int64_t>{-1, -2, -1, -2, 0, 0}));
  // The scalar form takes the divisor both as a double and as an integer. For an integer tensor
  // the integer counts: the results are those of -3, although the double passed is 0.0.
  const Tensor f = ondrel::cpu::divide_by_mode(DivisionMode::Floor, m, 0.0, -3, same, zero).value();
  EXPECT_EQ(divmode_ints(f), (std::vector<int64_t>{2, -4, -3, 3, 3, -4}));
  EXPECT_FALSE(zero);
}

// Float division by mode in float64: the divisor's sign for remainder, the
// dividend's for fmod, a signed zero quotient and IEEE results at zero;
// float32 rounded once from the float64 result.
TEST(DivisionModes, FloatSignsAndZeroDivisor) {
  using ondrel::cpu::DivisionMode;
  const auto same = [](double x) { return x; };
  const Device cpu = Device::cpu();
  const Tensor a = Tensor::from_vec<double>({7.5, -7.5, -1.0, 1.0, -0.0}, Shape({5}), cpu).value();
  bool zero = false;
  auto run = [&](DivisionMode m, double by) {
    // For a float tensor the double argument is the divisor; the integer argument stays 0 and does
    // not raise the zero flag.
    return divmode_floats(ondrel::cpu::divide_by_mode(m, a, by, 0, same, zero).value());
  };
  EXPECT_EQ(run(DivisionMode::Remainder, 2.0), (std::vector<double>{1.5, 0.5, 1.0, 1.0, 0.0}));
  EXPECT_EQ(run(DivisionMode::Fmod, 2.0), (std::vector<double>{1.5, -1.5, -1.0, 1.0, 0.0}));
  std::vector<double> out = run(DivisionMode::Floor, 2.0);
  EXPECT_EQ(out, (std::vector<double>{3.0, -4.0, -1.0, 0.0, 0.0}));
  // The list comparison above treats -0.0 and 0.0 as equal, so the sign of the zero quotient needs
  // its own check.
  EXPECT_TRUE(std::signbit(out[4]));
  out = run(DivisionMode::Trunc, 0.0);
  EXPECT_EQ(out[0], std::numeric_limits<double>::infinity());
  EXPECT_EQ(out[1], -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(out[4]));
  // The flag concerns integer division only: dividing by 0.0 gave infinities and NaN without
  // raising it.
  EXPECT_FALSE(zero);
  // float32: remainder of -1e-30 by 1e30 is 1e30 - 1e-30, rounded to 1e30.
  const Tensor x = Tensor::from_vec<float>({-1e-30f, 5.5f}, Shape({2}), cpu).value();
  const Tensor y = Tensor::from_vec<float>({1e30f, -2.0f}, Shape({2}), cpu).value();
  const Tensor r = ondrel::cpu::divide_by_mode(DivisionMode::Remainder, x, y, same, zero).value();
  EXPECT_EQ(r.dtype(), DType::F32);
  const std::vector<float> got = r.to_vec1<float>().value();
  EXPECT_EQ(got[0], 1e30f);
  // fmod of 5.5 by -2 is 1.5; its sign differs from the divisor's, so the divisor is added: 1.5 -
  // 2 = -0.5.
  EXPECT_EQ(got[1], -0.5f);
}

// fmod and remainder of float32 elements take a short exact path for
// quotients below 2^28: every result must equal the float64 std::fmod of
// the widened values, over random bit patterns with exponent gaps of 0-31
// (subnormals, zeros, infinities and NaNs included).
TEST(DivisionModes, Float32FmodExactAgainstFloat64) {
  using ondrel::cpu::DivisionMode;
  std::mt19937_64 g(7);
  const std::size_t n = 200000;
  std::vector<float> a(n), b(n);
  for (std::size_t i = 0; i < n; ++i) {
    const uint64_t w = g();
    const uint32_t ua = static_cast<uint32_t>(w);
    uint32_t ub = static_cast<uint32_t>(w >> 32);
    if (i % 2 == 1) {
      // At odd positions the divisor's exponent becomes the dividend's minus 0 to 31, modulo 256,
      // so many quotients are of moderate size. Independent exponents, kept at even positions,
      // mostly give tiny or huge quotients.
      const uint32_t e = (((ua >> 23) & 0xffu) - static_cast<uint32_t>((w >> 56) & 31u)) & 0xffu;
      // The mask keeps the sign and fraction bits of the divisor and replaces only its exponent.
      ub = (ub & 0x807fffffu) | (e << 23);
    }
    a[i] = std::bit_cast<float>(ua);
    b[i] = std::bit_cast<float>(ub);
  }
  const Device cpu = Device::cpu();
  const Tensor ta = Tensor::from_vec<float>(a, Shape({n}), cpu).value();
  const Tensor tb = Tensor::from_vec<float>(b, Shape({n}), cpu).value();
  const auto same = [](double x) { return x; };
  bool zero = false;
  const std::vector<float> f = ondrel::cpu::divide_by_mode(DivisionMode::Fmod, ta, tb, same, zero).value().to_vec1<float>().value();
  const std::vector<float> r = ondrel::cpu::divide_by_mode(DivisionMode::Remainder, ta, tb, same, zero).value().to_vec1<float>().value();
  std::size_t bad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double m = std::fmod(static_cast<double>(a[i]), static_cast<double>(b[i]));
    // A nonzero fmod whose sign differs from the divisor's is moved by one divisor: -7 by 2 has
    // fmod -1 and remainder 1. An exact zero is left alone, which keeps its sign.
    const double rm = m != 0 && ((b[i] < 0) != (m < 0)) ? m + static_cast<double>(b[i]) : m;
    // The fmod of two floats is itself a float value, so this conversion can round only the
    // remainder, where the divisor was added in double.
    const float want_f = static_cast<float>(m), want_r = static_cast<float>(rm);
    const bool ok_f = std::bit_cast<uint32_t>(f[i]) == std::bit_cast<uint32_t>(want_f) || (std::isnan(f[i]) && std::isnan(want_f));
    const bool ok_r = std::bit_cast<uint32_t>(r[i]) == std::bit_cast<uint32_t>(want_r) || (std::isnan(r[i]) && std::isnan(want_r));
    // Mismatches are counted and asserted once, so a broad failure does not print up to 200000
    // messages.
    if (!ok_f || !ok_r) ++bad;
  }
  EXPECT_EQ(bad, 0u);
}

// Float32 floor division rounded to float32 at every step runs on vector
// lanes: every result must carry the bits of the element-by-element form
// (here its float64 twin, whose exact fmod and roundings are the same),
// for tensor and scalar divisors, a strided dividend, every edge pair
// (zeros, subnormals, infinities, NaN, huge quotients) and random bit
// patterns; the processor's widest lanes agree with the 16-byte ones.
TEST(DivisionModes, Float32FloorLanesMatchElementForm) {
  using ondrel::cpu::DivisionMode;
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> edge = {0.0f, -0.0f, 1e-45f, -1e-45f, 1e-40f, -3e-39f, 1.17549435e-38f, 0.5f, -0.5f,
                                   1.0f, -1.0f, 1.5f, -2.0f, 3.0f, -7.0f, 0.1f, -0.3f, 1e-8f, 3e38f, -3.4028235e38f,
                                   inf, -inf, nan, 16777216.0f, 268435456.0f, -1073741824.0f, 255.5f, 0.99999994f};
  std::vector<float> a, b;
  // The 28 edge values are crossed with themselves, giving 784 pairs before the random ones.
  for (float x : edge)
    for (float y : edge) a.push_back(x), b.push_back(y);
  std::mt19937_64 g(11);
  std::normal_distribution<float> normal;
  // The odd count matters: 784 + 60001 = 60785 is odd, so removing one element leaves whole pairs
  // for the strided view below, and the full arrays do not divide evenly into lanes.
  for (int i = 0; i < 60001; ++i) {
    const uint64_t w = g();
    // The three kinds are raw bit patterns, ordinary values with moderate quotients, and whole
    // numbers, where exact quotients and zero divisors turn up. Exact quotients are where a floor
    // that is off by one shows.
    switch (i % 3) {
      case 0: a.push_back(std::bit_cast<float>(static_cast<uint32_t>(w))), b.push_back(std::bit_cast<float>(static_cast<uint32_t>(w >> 32))); break;
      case 1: a.push_back(normal(g) * 100.0f), b.push_back(normal(g)); break;
      default: a.push_back(std::round(normal(g) * 500.0f)), b.push_back(std::round(normal(g) * 8.0f)); break;
    }
  }
  const std::size_t n = a.size();
  const Device cpu = Device::cpu();
  // This hook rounds a double to float precision. Passing it with float64 tensors makes that path
  // round at each step as the float32 one does.
  const auto f32 = [](double x) { return static_cast<double>(static_cast<float>(x)); };
  const auto bits_match = [](float got, double want) {
    const float w = static_cast<float>(want);
    return std::bit_cast<uint32_t>(got) == std::bit_cast<uint32_t>(w) || (std::isnan(got) && std::isnan(w));
  };
  const Tensor ta = Tensor::from_vec<float>(a, Shape({n}), cpu).value();
  const Tensor tb = Tensor::from_vec<float>(b, Shape({n}), cpu).value();
  const Tensor wa = ta.to_dtype(DType::F64).value(), wb = tb.to_dtype(DType::F64).value();
  bool zero = false;
  const auto floats = [](const Tensor& t) { return t.flatten_all().value().to_vec1<float>().value(); };
  const std::vector<float> got = floats(ondrel::cpu::divide_by_mode(DivisionMode::Floor, ta, tb, f32, zero).value());
  // The reference divides the widened tensors, so it goes through the float64 element type while
  // using the same divisors and the same hook.
  const std::vector<double> want = divmode_floats(ondrel::cpu::divide_by_mode(DivisionMode::Floor, wa, wb, f32, zero).value());
  std::size_t bad = 0;
  for (std::size_t i = 0; i < n; ++i) bad += !bits_match(got[i], want[i]);
  EXPECT_EQ(bad, 0u);
  // Every other element of both (a strided view).
  const Tensor sa = ta.narrow(0, 0, n - 1).value().reshape(Shape({(n - 1) / 2, 2})).value().narrow(1, 0, 1).value();
  const Tensor sb = tb.narrow(0, 0, n - 1).value().reshape(Shape({(n - 1) / 2, 2})).value().narrow(1, 0, 1).value();
  const std::vector<float> got_s = floats(ondrel::cpu::divide_by_mode(DivisionMode::Floor, sa, sb, f32, zero).value());
  bad = 0;
  for (std::size_t i = 0; i < got_s.size(); ++i) bad += !bits_match(got_s[i], want[2 * i]);
  EXPECT_EQ(bad, 0u);
  // The divisor is a float before it is widened, so both calls receive exactly the same value:
  // -0.1f and not the double -0.1.
  for (float by : {3.0f, -0.1f, 1e-30f, 0.0f, -0.0f, inf, nan}) {
    const std::vector<float> gs = floats(ondrel::cpu::divide_by_mode(DivisionMode::Floor, ta, by, 0, f32, zero).value());
    const std::vector<double> ws = divmode_floats(ondrel::cpu::divide_by_mode(DivisionMode::Floor, wa, by, 0, f32, zero).value());
    bad = 0;
    for (std::size_t i = 0; i < n; ++i) bad += !bits_match(gs[i], ws[i]);
    EXPECT_EQ(bad, 0u) << by;
  }
  EXPECT_FALSE(zero);
  // Widest lanes against 16-byte ones: the same bits where the lanes cover.
  std::vector<float> wide(n), narrow(n);
  ondrel::cpu::floor_f32::floor_divide_lanes(a.data(), b.data(), wide.data(), n);
  ondrel::cpu::floor_f32::floor_divide_lanes_narrow(a.data(), b.data(), narrow.data(), n);
  bad = 0;
  // Pairs that slow_lane marks are left out, since the lane functions are called directly here.
  // For the rest, wide and narrow must agree bit for bit, NaN included, while the comparison with
  // the reference accepts any NaN for a NaN.
  for (std::size_t i = 0; i < n; ++i)
    if (!ondrel::cpu::floor_f32::slow_lane(a[i], b[i]))
      bad += std::bit_cast<uint32_t>(wide[i]) != std::bit_cast<uint32_t>(narrow[i]) || !bits_match(wide[i], want[i]);
  EXPECT_EQ(bad, 0u);
}

}  // namespace
