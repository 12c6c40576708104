/*
 * Checks the float32 and float64 kernels against the scalar form of each operation, over many view
 * shapes and at edge values. Generic helpers visit a tuple of operation types, build the input,
 * and compare results with a tolerance in units in the last place that also respects NaN and the
 * sign of zero. The later tests call the slice members directly and compare the vector lanes of
 * expm1 and erfinv with their float64 element forms, bit for bit.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>
#include <string>
#include <tuple>

#include "ondrel/cpu_backend/unary/unary.hpp"
#include "cpu_backend/unary/erfinv_lanes.hpp"
#include "cpu_backend/unary/expm1_lanes.hpp"
#include "ondrel/cpu_backend/unary/special_functions.hpp"
#include "ondrel/cpu_backend/unary/unary.hpp"
#include "ondrel/panic.hpp"
#include "unary_test_util.hpp"

namespace ondrel {
namespace {

using testing_util::gather;
using testing_util::view;
using AllOps = std::tuple<Abs, Cos, Erf, Exp, Log, Neg, Sin, Sqr, Ceil, Sign, Silu, Sqrt, Tanh, Floor, Recip, GeluErf>;

// Each operation is passed as a default-constructed value, so the callback recovers its type with
// decltype and needs no template argument.
template <class F>
void for_each_op(F f) {
  std::apply([&](auto... op) { (f(op), ...); }, AllOps{});
}

// Values are negative below index 20, exactly zero at 20 and positive after it, starting at -3.46.
// Log and Sqrt therefore also meet inputs whose result is NaN.
template <class T>
std::vector<T> test_buffer() {
  std::vector<T> b(testing_util::kBufLen);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<T>((static_cast<double>(i) - 20.0) * 0.173);
  return b;
}

// Two NaNs match whatever their payload, and a NaN never matches a number.
template <class T>
bool same(T a, T b, int ulps) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  // Equal values can differ in sign only when both are zero, so this rejects +0 against -0 and
  // accepts other equal pairs.
  if (a == b) return std::signbit(a) == std::signbit(b) || a != 0;
  // nextafter(b, b) returns b, so extra steps after reaching b do no harm and a distance smaller
  // than ulps also passes.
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
      // A fatal assertion here leaves just the lambda call for the current operation; the fold in
      // for_each_op still goes on to the next one.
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
  // Stride 2 picks elements 0 and 2 and steps over the zero between them, so the view cannot be
  // taken as one contiguous run.
  const std::vector<T> b{x, T(0), x};
  return unary_kernel<Op, T>(std::span<const T>(b), view({2}, {2}))[0];
}

// The tolerance is 0, so the expected values passed in must be exact, down to the sign of zero.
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
  // Sign turns both zeros into +0; returning the input unchanged for zero would fail here.
  expect_both<T, Sign>(T(-0.0), T(0));
  expect_both<T, Sign>(inf, T(1));
  expect_both<T, Sign>(-inf, T(-1));
  expect_both<T, Sign>(std::numeric_limits<T>::denorm_min(), T(1));
  expect_both<T, Recip>(T(0), inf);
  expect_both<T, Recip>(T(-0.0), -inf);
  expect_both<T, Silu>(inf, inf);
  // The quotient x / (1 + exp(-x)) becomes -inf / inf, hence NaN and not the limit 0.
  expect_both<T, Silu>(-inf, nan);
  // The input must be large enough for exp(-x) to overflow in the working type: exp(100) exceeds
  // the float32 range and exp(1000) the float64 range. The quotient is then a negative number over
  // infinity, which is -0.
  expect_both<T, Silu>(std::is_same_v<T, float> ? T(-100) : T(-1000), T(-0.0));
  expect_both<T, GeluErf>(inf, inf);
  // erf(-inf) + 1 is 0, and -inf * 0 is NaN.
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
  // The expected value uses the kernel's own Erf, so the comparison pins the constant and the
  // order of the operations, not the accuracy of erf.
  EXPECT_EQ((run1<double, GeluErf>(x)), x * ((run1<double, Erf>(x * c) + 1.0) * 0.5));
  const float xf = 1.3f;
  const float cf = std::bit_cast<float>(0x3F3504F3u);
  EXPECT_EQ((run1<float, GeluErf>(xf)), xf * ((run1<float, Erf>(xf * cf) + 1.0f) * 0.5f));
}

TEST(UnaryFloat, VectorSlicesCheckLengths) {
  std::vector<float> a(3), y(2);
  try {
    // Input and output lengths must agree before any element is written; the message gives the
    // input length first.
    Exp::f32_vec(a, y);
    FAIL();
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "a and y have different lengths 3 <> 2");
  }
  std::vector<double> ad(2), yd(3);
  // Here the output is the longer slice, so a check that looked just for too little room would not
  // be enough.
  EXPECT_THROW(Sqr::f64_vec(ad, yd), Panic);
  EXPECT_THROW(Sqrt::f64_vec(ad, yd), Panic);
}

TEST(UnaryFloat, SiluSliceMatchesScalarRule) {
  std::vector<float> x;
  // This gives 121 values from -22.2 to 22.2, a count that is no multiple of 4 or 8.
  for (int i = -60; i <= 60; ++i) x.push_back(static_cast<float>(i) * 0.37f);
  std::vector<float> y(x.size());
  Silu::f32_vec(x, y);
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_TRUE(same(y[i], Silu::f32(x[i]), 1)) << x[i];
}

// Values for the special functions' lane tests: edge values (zeros,
// subnormals, infinities, NaN, the ends of every range the lanes treat
// apart), a dense sweep and random bit patterns; a count that leaves a
// partial last vector.
std::vector<float> special_lane_inputs() {
  const float inf = std::numeric_limits<float>::infinity();
  // The pair 88.72 and 88.73 lies on either side of the point where exp overflows float32, and
  // 0.3465736 is close to ln(2) / 2. The inputs just beyond 100 and -20 are there to catch a bound
  // that is off by one step.
  std::vector<float> v = {0.0f, -0.0f, 1e-45f, -1e-45f, 1e-40f, -1e-38f, 0x1p-25f, -0x1p-25f, 0x1.fffffep-26f,
                          0.85f, -0.85f, 0x1.b33334p-1f, 0.99999994f, -1.0f, 1.0f, 1.5f, 0.3465736f, -0.3465736f,
                          88.72f, 88.73f, 100.0f, 100.00001f, -20.0f, -20.000002f, inf, -inf,
                          std::numeric_limits<float>::quiet_NaN(), 3e38f};
  for (int i = -40000; i <= 40000; ++i) v.push_back(static_cast<float>(i) * 0.0025f);
  // The seed is fixed and the generator's output is defined by the standard, so a failure repeats
  // with the same inputs. The total is 28 + 80001 + 100001 = 180030 values, which leaves 2 over
  // with four lanes and 6 with eight.
  std::mt19937 g(5);
  for (int i = 0; i < 100001; ++i) v.push_back(std::bit_cast<float>(static_cast<uint32_t>(g())));
  return v;
}

// Unlike same(), this allows no rounding slack and tells -0 from +0; just NaN payloads are
// ignored.
bool same_float_bits(float a, float b) {
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b) || (std::isnan(a) && std::isnan(b));
}

// float32 expm1 and erfinv (float32 and float64) run on vector lanes: every
// result must carry the element form's bits (std::expm1 and erfinv_f64 in
// float64, rounded once), through the kernel and on contiguous and strided
// views; the widest lanes agree with the 16-byte ones wherever they cover.
TEST(SpecialFunctionLanes, SameBitsAsElementForm) {
  using cpu::SpecialFn;
  const std::vector<float> x = special_lane_inputs();
  const std::size_t n = x.size();
  const Tensor t = Tensor::from_vec<float>(x, Shape({n}), Device::cpu()).value();
  const std::size_t pairs = n / 2;
  // Reshaping to pairs and keeping column 1 gives a view with stride 2 that starts at element 1,
  // so result i belongs to x[2 * i + 1]. The first narrow drops a leftover element when n is odd,
  // as the reshape needs an even count.
  const Tensor strided = t.narrow(0, 0, 2 * pairs).value().reshape(Shape({pairs, 2})).value().narrow(1, 1, 1).value();
  struct Fn {
    SpecialFn f;
    double (*want)(double);
  };
  for (const Fn fn : {Fn{SpecialFn::Expm1, [](double v) { return std::expm1(v); }}, Fn{SpecialFn::Erfinv, cpu::erfinv_f64}}) {
    const std::vector<float> got = cpu::special_function(fn.f, t, DType::F32, false).value().to_vec1<float>().value();
    const std::vector<float> got_s =
        cpu::special_function(fn.f, strided, DType::F32, false).value().flatten_all().value().to_vec1<float>().value();
    std::size_t bad = 0;
    // The reference is computed in float64 and narrowed once. Mismatches are counted so that a
    // broken lane gives one failure and not many thousands.
    for (std::size_t i = 0; i < n; ++i) bad += !same_float_bits(got[i], static_cast<float>(fn.want(x[i])));
    for (std::size_t i = 0; i < got_s.size(); ++i) bad += !same_float_bits(got_s[i], static_cast<float>(fn.want(x[2 * i + 1])));
    EXPECT_EQ(bad, 0u) << static_cast<int>(fn.f);
  }
  // erfinv of float64 elements.
  std::vector<double> xd(x.begin(), x.end());
  // The added points run from -0.85 to 0.8483 and have float64 digits that values widened from
  // float32 cannot have.
  for (int i = 0; i < 1000; ++i) xd.push_back(-0.85 + i * 0.0017000000000000001);
  const Tensor td = Tensor::from_vec<double>(xd, Shape({xd.size()}), Device::cpu()).value();
  const std::vector<double> gd = cpu::special_function(SpecialFn::Erfinv, td, DType::F64, false).value().to_vec1<double>().value();
  std::size_t bad = 0;
  for (std::size_t i = 0; i < xd.size(); ++i) {
    const double w = cpu::erfinv_f64(xd[i]);
    bad += !(std::bit_cast<uint64_t>(gd[i]) == std::bit_cast<uint64_t>(w) || (std::isnan(gd[i]) && std::isnan(w)));
  }
  EXPECT_EQ(bad, 0u);
  // Widest lanes against 16-byte ones.
  std::vector<float> wide(n), narrow(n), wide_e(n), narrow_e(n);
  cpu::expm1_detail::expm1_lanes(x.data(), wide.data(), n);
  cpu::expm1_detail::expm1_lanes_narrow(x.data(), narrow.data(), n);
  cpu::erfinv_detail::erfinv_centre_lanes(x.data(), wide_e.data(), n);
  cpu::erfinv_detail::erfinv_centre_lanes_narrow(x.data(), narrow_e.data(), n);
  bad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Inputs flagged as slow are skipped because the lane result is compared just where the lanes
    // cover the input. The bound 0.85 does the same for the erfinv centre, and NaN fails that
    // comparison too.
    if (!cpu::expm1_detail::expm1_slow_lane(x[i])) bad += !same_float_bits(wide[i], narrow[i]);
    if (std::fabs(x[i]) <= 0.85f) bad += !same_float_bits(wide_e[i], narrow_e[i]);
  }
  EXPECT_EQ(bad, 0u);
}

}  // namespace
}  // namespace ondrel
