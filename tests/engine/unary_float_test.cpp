#include <gtest/gtest.h>

#include <bit>
#include <cmath>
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
using AllOps = std::tuple<Abs, Cos, Erf, Exp, Log, Neg, Sin, Sqr, Ceil, Sign, Silu, Sqrt, Tanh, Floor, Recip, GeluErf>;

template <class F>
void for_each_op(F f) {
  std::apply([&](auto... op) { (f(op), ...); }, AllOps{});
}

template <class T>
std::vector<T> test_buffer() {
  std::vector<T> b(testing_util::kBufLen);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<T>((static_cast<double>(i) - 20.0) * 0.173);
  return b;
}

template <class T>
bool same(T a, T b, int ulps) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  if (a == b) return std::signbit(a) == std::signbit(b) || a != 0;
  for (int k = 0; k < ulps; ++k) a = std::nextafter(a, b);
  return a == b;
}

template <class T, class Op>
T scalar(T x) {
  if constexpr (std::is_same_v<T, float>) return Op::f32(x);
  else return Op::f64(x);
}

// The vector-maths operations may differ from the scalar form in the last bit.
template <class Op>
constexpr int ulps_allowed() {
  return std::is_same_v<Op, Exp> || std::is_same_v<Op, Log> || std::is_same_v<Op, Sin> ||
                 std::is_same_v<Op, Cos> || std::is_same_v<Op, Tanh> || std::is_same_v<Op, Silu>
             ? 1
             : 0;
}

template <class T>
void check_all_ops_over_views() {
  const auto buf = test_buffer<T>();
  for_each_op([&](auto op) {
    using Op = decltype(op);
    for (const auto& c : testing_util::view_cases()) {
      SCOPED_TRACE(std::string(Op::NAME) + " " + c.name);
      const auto got = unary_kernel<Op, T>(std::span<const T>(buf), view(c.dims, c.strides, c.offset));
      const auto in = gather(buf, c.dims, c.strides, c.offset);
      ASSERT_EQ(got.size(), in.size());
      for (std::size_t i = 0; i < in.size(); ++i) {
        EXPECT_TRUE(same(got[i], scalar<T, Op>(in[i]), ulps_allowed<Op>()))
            << "x=" << in[i] << " got " << got[i] << " want " << scalar<T, Op>(in[i]);
      }
    }
  });
}

TEST(UnaryFloat, Float32EveryOpEveryView) { check_all_ops_over_views<float>(); }
TEST(UnaryFloat, Float64EveryOpEveryView) { check_all_ops_over_views<double>(); }

template <class T, class Op>
T run1(T x) {
  const std::vector<T> b{x};
  return unary_kernel<Op, T>(std::span<const T>(b), view({1}, {1}))[0];
}
// The same element through the scalar path (one-element blocks).
template <class T, class Op>
T run1_strided(T x) {
  const std::vector<T> b{x, T(0), x};
  return unary_kernel<Op, T>(std::span<const T>(b), view({2}, {2}))[0];
}

template <class T, class Op>
void expect_both(T x, T want) {
  for (T got : {run1<T, Op>(x), run1_strided<T, Op>(x)}) {
    EXPECT_TRUE(same(got, want, 0)) << Op::NAME << "(" << x << ") = " << got << ", want " << want;
  }
}

template <class T>
void check_edges() {
  const T inf = std::numeric_limits<T>::infinity();
  const T nan = std::numeric_limits<T>::quiet_NaN();
  expect_both<T, Sign>(nan, T(0));
  expect_both<T, Sign>(T(0), T(0));
  expect_both<T, Sign>(T(-0.0), T(0));
  expect_both<T, Sign>(inf, T(1));
  expect_both<T, Sign>(-inf, T(-1));
  expect_both<T, Sign>(std::numeric_limits<T>::denorm_min(), T(1));
  expect_both<T, Recip>(T(0), inf);
  expect_both<T, Recip>(T(-0.0), -inf);
  expect_both<T, Silu>(inf, inf);
  expect_both<T, Silu>(-inf, nan);
  expect_both<T, Silu>(std::is_same_v<T, float> ? T(-100) : T(-1000), T(-0.0));
  expect_both<T, GeluErf>(inf, inf);
  expect_both<T, GeluErf>(-inf, nan);
  expect_both<T, GeluErf>(T(0), T(0));
  expect_both<T, Abs>(T(-0.0), T(0));
  expect_both<T, Neg>(T(0), T(-0.0));
  expect_both<T, Ceil>(T(-0.5), T(-0.0));
  expect_both<T, Floor>(T(0.5), T(0));
  expect_both<T, Floor>(T(-1.5), T(-2));
  expect_both<T, Abs>(nan, nan);
  expect_both<T, Sqrt>(T(2), std::sqrt(T(2)));
  expect_both<T, Sqrt>(T(-1), nan);
  expect_both<T, Log>(T(0), -inf);
  expect_both<T, Sqr>(T(3), T(9));
  expect_both<T, Exp>(T(0), T(1));
}

TEST(UnaryFloat, Float32EdgeValues) { check_edges<float>(); }
TEST(UnaryFloat, Float64EdgeValues) { check_edges<double>(); }

TEST(UnaryFloat, GeluErfConstant) {
  // x * ((erf(x * c) + 1) * 0.5) with c the working type's 1/sqrt(2).
  const double x = 1.3;
  const double c = std::bit_cast<double>(0x3FE6A09E667F3BCDull);
  EXPECT_EQ((run1<double, GeluErf>(x)), x * ((run1<double, Erf>(x * c) + 1.0) * 0.5));
  const float xf = 1.3f;
  const float cf = std::bit_cast<float>(0x3F3504F3u);
  EXPECT_EQ((run1<float, GeluErf>(xf)), xf * ((run1<float, Erf>(xf * cf) + 1.0f) * 0.5f));
}

TEST(UnaryFloat, VectorSlicesCheckLengths) {
  std::vector<float> a(3), y(2);
  try {
    Exp::f32_vec(a, y);
    FAIL();
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "a and y have different lengths 3 <> 2");
  }
  std::vector<double> ad(2), yd(3);
  EXPECT_THROW(Sqr::f64_vec(ad, yd), Panic);
  EXPECT_THROW(Sqrt::f64_vec(ad, yd), Panic);
}

TEST(UnaryFloat, SiluSliceMatchesScalarRule) {
  std::vector<float> x;
  for (int i = -60; i <= 60; ++i) x.push_back(static_cast<float>(i) * 0.37f);
  std::vector<float> y(x.size());
  Silu::f32_vec(x, y);
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_TRUE(same(y[i], Silu::f32(x[i]), 1)) << x[i];
}

}  // namespace
}  // namespace ondrel
