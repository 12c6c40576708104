/*
 * Checks what the unary kernels do on integer elements: identity for rounding operations, wrapping
 * abs, sign, a constant zero for some operations and a panic for the rest. Expected vectors come
 * from a plain rule applied to the elements a view selects, and refusals are caught and compared
 * by message. Empty views and views that reach past the buffer are covered apart, because they
 * decide whether a panic happens at all.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <tuple>

#include "ondrel/cpu_backend/unary/unary.hpp"
#include "ondrel/panic.hpp"
#include "unary_test_util.hpp"

namespace ondrel {
namespace {

using testing_util::gather;
using testing_util::view;

template <class Op, class T>
std::vector<T> run(std::vector<T> v) {
  return testing_util::std_vec(unary_kernel<Op, T>(std::span<const T>(v), view({v.size()}, {1})));
}

// The most negative value has no positive counterpart in two's complement, so abs must return it
// unchanged: -128 stays -128 in int8_t.
TEST(UnaryInt, AbsWrapsAtTheMostNegativeValue) {
  EXPECT_EQ((run<Abs, int8_t>({-128, -5, 0, 127})), (std::vector<int8_t>{-128, 5, 0, 127}));
  EXPECT_EQ((run<Abs, int16_t>({-32768, -5, 0, 32767})), (std::vector<int16_t>{-32768, 5, 0, 32767}));
  EXPECT_EQ((run<Abs, int32_t>({INT32_MIN, -7})), (std::vector<int32_t>{INT32_MIN, 7}));
  EXPECT_EQ((run<Abs, int64_t>({INT64_MIN, -7})), (std::vector<int64_t>{INT64_MIN, 7}));
  EXPECT_EQ((run<Abs, uint8_t>({0, 200, 255})), (std::vector<uint8_t>{0, 200, 255}));
  EXPECT_EQ((run<Abs, uint32_t>({7, 4294967295u})), (std::vector<uint32_t>{7, 4294967295u}));
}

TEST(UnaryInt, Sign) {
  EXPECT_EQ((run<Sign, int8_t>({-128, -1, 0, 7})), (std::vector<int8_t>{-1, -1, 0, 1}));
  EXPECT_EQ((run<Sign, int16_t>({-32768, -1, 0, 7})), (std::vector<int16_t>{-1, -1, 0, 1}));
  EXPECT_EQ((run<Sign, int32_t>({INT32_MIN, 0, INT32_MAX})), (std::vector<int32_t>{-1, 0, 1}));
  EXPECT_EQ((run<Sign, int64_t>({INT64_MAX, INT64_MIN, 0})), (std::vector<int64_t>{1, -1, 0}));
  EXPECT_EQ((run<Sign, uint8_t>({0, 1, 255})), (std::vector<uint8_t>{0, 1, 1}));
  EXPECT_EQ((run<Sign, uint32_t>({0, 4294967295u})), (std::vector<uint32_t>{0, 1}));
}

// The behaviour of every operation on every integer type, over every view
// form: identity, abs, sign and zero compared with the element rule.
template <class T>
void check_behaviours() {
  std::vector<T> buf(testing_util::kBufLen);
  for (std::size_t i = 0; i < buf.size(); ++i) {
    // Signed types count up from -30 to cover both signs; unsigned ones go in steps of 7, which
    // wraps in uint8_t from index 37 on (259 becomes 3).
    buf[i] = static_cast<T>(std::is_signed_v<T> ? static_cast<int64_t>(i) - 30 : static_cast<int64_t>(i * 7));
  }
  // The extremes overwrite two regular elements, so they are reached through whichever views
  // include index 3 or 4.
  buf[3] = std::numeric_limits<T>::min();
  buf[4] = std::numeric_limits<T>::max();
  auto check = [&](auto op, auto rule) {
    using Op = decltype(op);
    for (const auto& c : testing_util::view_cases()) {
      SCOPED_TRACE(std::string(Op::NAME) + " " + c.name);
      auto want = gather(buf, c.dims, c.strides, c.offset);
      for (auto& v : want) v = rule(v);
      EXPECT_EQ(testing_util::std_vec(unary_kernel<Op, T>(std::span<const T>(buf), view(c.dims, c.strides, c.offset))), want);
    }
  };
  auto id = [](T x) { return x; };
  auto zero = [](T) { return T{0}; };
  auto sign = [](T x) { return static_cast<T>(x > 0 ? 1 : (x < 0 ? -1 : 0)); };
  auto abs = [](T x) {
    // The minimum is returned before the negation, since -x would overflow for int32_t and
    // int64_t, which is undefined behaviour.
    if constexpr (std::is_signed_v<T>) return x == std::numeric_limits<T>::min() ? x : static_cast<T>(x < 0 ? -x : x);
    else return x;
  };
  check(Ceil{}, id);
  check(Floor{}, id);
  check(Abs{}, abs);
  check(Sign{}, sign);
  // These three give 0 for any integer input, even where the real function would not: erf(30) is
  // practically 1.
  check(Erf{}, zero);
  check(Silu{}, zero);
  check(GeluErf{}, zero);
}

TEST(UnaryInt, BehavioursOverEveryView) {
  check_behaviours<uint8_t>();
  check_behaviours<uint32_t>();
  check_behaviours<int16_t>();
  check_behaviours<int8_t>();
  check_behaviours<int32_t>();
  check_behaviours<int64_t>();
}

// The buffer has 16 elements, enough for the layouts used below; the widest one, {2, 2, 2} with
// strides {8, 2, 1}, ends at index 11. Without a panic the fixed text is returned, so a comparison
// also shows that case.
template <class Op, class T>
std::string refusal(const Layout& l) {
  const std::vector<T> buf(16, T{3});
  try {
    (void)unary_kernel<Op, T>(std::span<const T>(buf), l);
  } catch (const Panic& p) {
    return p.what();
  }
  return "no panic";
}

TEST(UnaryInt, RefusedOperationsPanicNamingTheType) {
  const Layout one = view({1}, {1});
  EXPECT_EQ((refusal<Neg, int32_t>(one)), "not yet implemented: no unary function for i32");
  EXPECT_EQ((refusal<Sqr, uint8_t>(one)), "not yet implemented: no unary function for u8");
  EXPECT_EQ((refusal<Sqr, int16_t>(one)), "not yet implemented: no unary function for i16");
  EXPECT_EQ((refusal<Exp, uint32_t>(view({2, 2}, {1, 2}))), "not yet implemented: no unary function for u32");
  EXPECT_EQ((refusal<Recip, int8_t>(view({4}, {2}))), "not yet implemented: no unary function for i8");
  EXPECT_EQ((refusal<Tanh, int64_t>(view({2, 2, 2}, {8, 2, 1}))), "not yet implemented: no unary function for i64");
  auto refused = [&](auto op) {
    EXPECT_EQ((refusal<decltype(op), int64_t>(one)), "not yet implemented: no unary function for i64");
  };
  // These nine and the seven operations in check_behaviours make up the sixteen used for the float
  // types.
  std::apply([&](auto... op) { (refused(op), ...); }, std::tuple<Cos, Exp, Log, Neg, Sin, Sqr, Sqrt, Tanh, Recip>{});
  // A view without elements gives an empty vector, whatever its form.
  for (const Layout& l : {view({0}, {1}), view({0, 3}, {5, 1}), view({3, 0}, {5, 1}), view({2, 0, 2}, {9, 1, 3})}) {
    // The refusal depends on there being an element to compute. Panicking before looking at the
    // shape would break callers that pass empty views.
    EXPECT_EQ((refusal<Recip, int8_t>(l)), "no panic");
    EXPECT_EQ((refusal<Neg, int64_t>(l)), "no panic");
    EXPECT_EQ((refusal<Exp, uint32_t>(l)), "no panic");
  }
}

TEST(UnaryInt, IdentityServesSameWidthConversions) {
  const std::vector<int8_t> i8{-128, -1, 0, 5};
  // Reading int8_t storage through uint8_t is allowed by the aliasing rules and keeps the bits, so
  // -128 reads as 128 and -1 as 255.
  const std::span<const uint8_t> as_u8(reinterpret_cast<const uint8_t*>(i8.data()), i8.size());
  EXPECT_EQ(testing_util::std_vec(unary_identity<uint8_t>(as_u8, view({4}, {1}))), (std::vector<uint8_t>{128, 255, 0, 5}));
  const std::vector<int32_t> src{1, -2, 3, -4, 5, -6};
  const auto copy = unary_identity<int32_t>(std::span<const int32_t>(src), view({2, 3}, {3, 1}));
  EXPECT_EQ(testing_util::std_vec(copy), src);
  // Even a fully contiguous view must be copied, so the result does not share memory with the
  // source.
  EXPECT_NE(copy.data(), src.data());
  // Strides {1, 3} visit offsets 0, 3, 1, 4, 2, 5, which is the transpose of the 2 x 3 block.
  EXPECT_EQ(testing_util::std_vec(unary_identity<int32_t>(std::span<const int32_t>(src), view({3, 2}, {1, 3}))),
            (std::vector<int32_t>{1, -4, -2, 5, 3, -6}));
}

TEST(UnaryInt, ContiguousRunIsRangeCheckedEvenWhenNotRead) {
  const std::vector<int16_t> buf(4);
  // Erf on integers is a constant zero and needs no input values, yet a run of 5 over 4 elements
  // must still panic.
  EXPECT_THROW((void)(unary_kernel<Erf, int16_t>(std::span<const int16_t>(buf), view({5}, {1}))), Panic);
  // Offset 3 plus length 2 ends at 5, one past the 4 elements, although the length alone would
  // fit.
  EXPECT_THROW((void)(unary_kernel<Neg, int16_t>(std::span<const int16_t>(buf), view({2}, {1}, 3))), Panic);
}

}  // namespace
}  // namespace ondrel
