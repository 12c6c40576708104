// The binary and unary kernels called directly on NaN, infinities and
// signed zeros, and the device's erf against the exact function.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "kernel_rig.hpp"

namespace {
using namespace kernel_rig;
using ondrel::bf16;
using ondrel::f16;
using ondrel_metal::set_params;

// One contiguous elementwise launch over n elements of 4-byte or 2-byte types.
Grid grid_for(std::size_t n) { return Grid{(n + 63) / 64, 1, 1, 64, 1, 1}; }

// `T` sets the element width of the buffers and `tag` picks the kernel, so the two must name the
// same type.
template <class T>
void check_extrema(const std::string& tag) {
  Rig rig;
  // Read `l` and `r` as columns: NaN on the left, on the right and on both sides, zeros of
  // opposite sign in both orders, an ordinary pair, and an infinity against a finite value.
  const std::vector<double> l = {NAN, 1.0, NAN, -0.0, 0.0, 2.0, -INFINITY};
  const std::vector<double> r = {1.0, NAN, NAN, 0.0, -0.0, 3.0, 5.0};
  std::vector<T> lt, rt;
  for (double v : l) lt.push_back(from_f64<T>(v));
  for (double v : r) rt.push_back(from_f64<T>(v));
  auto a = rig.put(lt), b = rig.put(rt);
  const std::size_t n = l.size();
  for (bool is_max : {true, false}) {
    const std::string name = std::string(is_max ? "bmaximum_" : "bminimum_") + tag;
    auto o = rig.zeros(n * sizeof(T));
    rig.launch(Source::Binary, name, grid_for(n),
               [&](const ComputeCommandEncoder& e) { set_params(e, uint64_t(n), *a, *b, Output{o.get(), 0}); });
    auto got = rig.get<T>(o, n);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(std::isnan(to_f64(got[i]))) << name << " at " << i;
    // Of equal values the left one, sign included.
    EXPECT_TRUE(std::signbit(to_f64(got[3]))) << name;
    // Comparing with == could not tell the two zeros apart, hence the sign bit.
    EXPECT_FALSE(std::signbit(to_f64(got[4]))) << name;
    EXPECT_EQ(to_f64(got[5]), is_max ? 3.0 : 2.0) << name;
    EXPECT_EQ(to_f64(got[6]), is_max ? 5.0 : -INFINITY) << name;
  }
}

TEST(MetalElementwiseKernels, MinimumAndMaximumPropagateNan) {
  check_extrema<float>("f32");
  check_extrema<f16>("f16");
  check_extrema<bf16>("bf16");
}

// Units in the last place of float between got and the exact value.
double ulps(float got, double exact) {
  // The error is measured against the unrounded double, so it can be a fraction of a unit. Only
  // the size of the unit comes from the rounded value `e`.
  const float e = static_cast<float>(exact);
  // The gap is taken toward positive infinity: 2^-23 at 1, but 2^-24 at -1, where the step goes to
  // a smaller magnitude.
  const double ulp = std::fabs(static_cast<double>(std::nextafter(e, INFINITY)) - e);
  return std::fabs(got - exact) / (ulp == 0 ? 1.4e-45 : ulp);
}

TEST(MetalElementwiseKernels, ErfIsAccurateOverTheWholeRange) {
  Rig rig;
  std::vector<float> x;
  // Steps of 0.01 in the exponent cover every magnitude evenly, starting among the subnormal
  // floats.
  for (double m = -40; m <= 0.7; m += 0.01) x.push_back(static_cast<float>(std::pow(10.0, m)));  // 1e-40 .. 5
  // Even steps of 0.000225 add density where erf bends and flattens toward 1.
  for (int i = 0; i <= 20000; ++i) x.push_back(static_cast<float>(4.5 * i / 20000.0));
  const std::size_t half_n = x.size();
  // `half_n` was fixed before this loop, so it stops after mirroring the original inputs instead
  // of chasing the growing vector.
  for (std::size_t i = 0; i < half_n; ++i) x.push_back(-x[i]);
  // These sit at index 2 * half_n and beyond, outside the ulp loop, and are checked one by one
  // below.
  x.insert(x.end(), {INFINITY, -INFINITY, NAN, -0.0f});
  auto in = rig.put(x);
  auto o = rig.zeros(x.size() * 4);
  rig.launch(Source::Unary, "erf_f32", grid_for(x.size()),
             [&](const ComputeCommandEncoder& e) { set_params(e, uint64_t(x.size()), *in, Output{o.get(), 0}); });
  auto got = rig.get<float>(o, x.size());
  double worst = 0;
  for (std::size_t i = 0; i < 2 * half_n; ++i) worst = std::max(worst, ulps(got[i], std::erf(double(x[i]))));
  EXPECT_LT(worst, 2.0);
  const std::size_t k = 2 * half_n;
  EXPECT_EQ(got[k], 1.0f);
  EXPECT_EQ(got[k + 1], -1.0f);
  EXPECT_TRUE(std::isnan(got[k + 2]));
  EXPECT_TRUE(got[k + 3] == 0.0f && std::signbit(got[k + 3]));
}

}  // namespace
