// The random and fill kernels on the host device: uniform range and
// moments, the normal transform's moments, every element of an odd-sized
// output written (pairs and mirrored partners), the seed cell's update and
// reproducibility, and fills that stop at the count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "kernel_rig.hpp"

namespace {
using namespace kernel_rig;
using ondrel::bf16;
using ondrel::f16;

struct Draw {
  std::vector<double> values;
  uint32_t next_seed;
};

// One launch of `name` as one threadgroup of 256 threads over `size`
// elements; the output starts as NaN so that unwritten elements show.
template <class T>
Draw draw(Rig& rig, const std::string& name, std::size_t size, float a, float b, uint32_t seed) {
  auto out = rig.put(std::vector<T>(size, from_f64<T>(std::nan(""))));
  auto cell = rig.put(std::vector<uint32_t>{seed});
  rig.launch(Source::Random, name, Grid{1, 1, 1, 256, 1, 1}, [&](const ComputeCommandEncoder& e) {
    set_params(e, uint64_t(size), a, b, Output{cell.get(), 0}, Output{out.get(), 0});
  });
  Draw d;
  for (T v : rig.get<T>(out, size)) d.values.push_back(to_f64(v));
  d.next_seed = rig.get<uint32_t>(cell, 1)[0];
  return d;
}

void moments(const std::vector<double>& v, double& mean, double& sd) {
  mean = 0;
  for (double x : v) mean += x;
  mean /= v.size();
  double ss = 0;
  for (double x : v) ss += (x - mean) * (x - mean);
  sd = std::sqrt(ss / (v.size() - 1));
}

template <class T>
void check_random(const std::string& tag, bool exact_type) {
  Rig rig;
  const std::size_t n = 4097;  // odd: the middle element is its own mirror
  for (uint32_t seed : {42u, 0u}) {
    SCOPED_TRACE(tag + " seed " + std::to_string(seed));
    Draw u = draw<T>(rig, "rand_uniform_" + tag, n, -2.0f, 3.0f, seed);
    for (double x : u.values) {
      ASSERT_FALSE(std::isnan(x)) << "element not written";
      ASSERT_GE(x, -2.0);
      if (exact_type) ASSERT_LT(x, 3.0);
      else ASSERT_LE(x, 3.0);  // rounding to 16 bits may reach the bound
    }
    double mean, sd;
    moments(u.values, mean, sd);
    EXPECT_NEAR(mean, 0.5, 4 * 5 / std::sqrt(12.0 * n));
    EXPECT_NEAR(sd, 5 / std::sqrt(12.0), 0.05 * 5 / std::sqrt(12.0));

    Draw g = draw<T>(rig, "rand_normal_" + tag, n, 1.5f, 0.5f, seed);
    for (double x : g.values) ASSERT_TRUE(std::isfinite(x)) << "element not written or not finite";
    moments(g.values, mean, sd);
    EXPECT_NEAR(mean, 1.5, 4 * 0.5 / std::sqrt(double(n)));
    EXPECT_NEAR(sd, 0.5, 0.05 * 0.5);
    // About 95.4% within two standard deviations.
    std::size_t inside = 0;
    for (double x : g.values) inside += std::fabs(x - 1.5) < 1.0;
    EXPECT_NEAR(double(inside) / n, 0.9545, 0.02);

    // The cell holds a new seed; the same seed reproduces the values and the
    // new one gives others.
    EXPECT_NE(u.next_seed, seed);
    Draw again = draw<T>(rig, "rand_uniform_" + tag, n, -2.0f, 3.0f, seed);
    EXPECT_EQ(again.values, u.values);
    EXPECT_EQ(again.next_seed, u.next_seed);
    Draw next = draw<T>(rig, "rand_uniform_" + tag, n, -2.0f, 3.0f, u.next_seed);
    std::size_t same = 0;
    for (std::size_t i = 0; i < n; ++i) same += next.values[i] == u.values[i];
    EXPECT_LT(same, n / 20);
  }
}

TEST(MetalRandomKernels, UniformAndNormalForEveryType) {
  check_random<float>("f32", true);
  check_random<f16>("f16", false);
  check_random<bf16>("bf16", false);
}

TEST(MetalRandomKernels, FewerThreadsThanPairsStillCoverEveryElement) {
  Rig rig;
  // 256 threads, 2 * 256 * 3 + 1 elements: each thread takes three pairs.
  Draw d = draw<float>(rig, "rand_normal_f32", 1537, 0.0f, 1.0f, 7);
  for (double x : d.values) ASSERT_TRUE(std::isfinite(x));
  Draw one = draw<float>(rig, "rand_uniform_f32", 1, 0.0f, 1.0f, 7);
  ASSERT_GE(one.values[0], 0.0);
  ASSERT_LT(one.values[0], 1.0);
}

template <class T>
void check_fill(const std::string& tag, double value) {
  Rig rig;
  const std::size_t count = 77;
  const T sentinel = from_f64<T>(5);
  auto out = rig.put(std::vector<T>(count + 3, sentinel));
  const T v = from_f64<T>(value);
  rig.launch(Source::Fill, "fill_" + tag, Grid{2, 1, 1, 64, 1, 1}, [&](const ComputeCommandEncoder& e) {
    set_params(e, Output{out.get(), 0}, v, uint64_t(count));
  });
  auto got = rig.get<T>(out, count + 3);
  for (std::size_t i = 0; i < count + 3; ++i)
    ASSERT_EQ(to_f64(got[i]), i < count ? value : 5.0) << tag << " at " << i;
}

TEST(MetalFillKernels, FillStopsAtTheCount) {
  check_fill<uint8_t>("u8", 200);
  check_fill<uint32_t>("u32", 4000000000.0);
  check_fill<int64_t>("i64", -1234567890123.0);
  check_fill<f16>("f16", -1.5);
  check_fill<float>("f32", 0.1f);
  check_fill<bf16>("bf16", 3.25);
}

}  // namespace
