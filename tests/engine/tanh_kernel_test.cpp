// The engine's float32 tanh (tanh_kernel.hpp): correctly rounded over a
// sweep of the float32 range, the special values, and the same bits at every
// vector width, position in a run and through the tensor operation.
#include "ondrel/cpu_backend/unary/tanh_kernel.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "ondrel/tensor.hpp"

namespace ondrel {
namespace {

// Every 257th bit pattern (16.7 million inputs, every exponent and sign) in
// an optimised x86-64 tree without a sanitizer; every 4099th (a million)
// elsewhere.
#if defined(NDEBUG) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kStride = 257;
#else
constexpr std::uint64_t kStride = 4099;
#endif

float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }
std::uint32_t to_bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// The error of y against the float64 value v (v >= 0 finite), in units of
// the spacing of the two float32 numbers around v.
double ulp_error(float y, double v) {
  const float f = static_cast<float>(v);
  float lo = f, hi = std::nextafter(f, std::numeric_limits<float>::infinity());
  if (static_cast<double>(f) > v) {
    hi = f;
    lo = std::nextafter(f, 0.0f);
  }
  return std::fabs(static_cast<double>(y) - v) / (static_cast<double>(hi) - static_cast<double>(lo));
}

TEST(TanhKernel, CorrectlyRoundedOverTheFloat32Range) {
  constexpr int kBlock = 1 << 16;
  std::vector<float> x(kBlock), y(kBlock);
  double worst = 0;
  float worst_x = 0;
  std::uint64_t checked = 0, off = 0, bad = 0;
  for (std::uint64_t b = 0; b < (std::uint64_t{1} << 32);) {
    std::size_t n = 0;
    for (; n < kBlock && b < (std::uint64_t{1} << 32); ++n, b += kStride) x[n] = from_bits(static_cast<std::uint32_t>(b));
    cpu::tanh_f32_run(x.data(), y.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      ++checked;
      if (std::isnan(x[i])) {
        bad += !std::isnan(y[i]);
        continue;
      }
      const double v = std::tanh(static_cast<double>(x[i]));
      if (std::signbit(y[i]) != std::signbit(x[i]) || std::isnan(y[i])) {
        ++bad;
        continue;
      }
      off += to_bits(y[i]) != to_bits(static_cast<float>(v));
      const double e = ulp_error(std::fabs(y[i]), std::fabs(v));
      if (e > worst) {
        worst = e;
        worst_x = x[i];
      }
    }
  }
  EXPECT_EQ(bad, 0u) << "NaN or sign mismatches";
  // Within the float64 evaluation's error of half a unit, and the float64
  // result rounded to float32 almost everywhere (the rare differences lie at
  // a rounding midpoint, where either the reference or ours may fall on the
  // other side).
  EXPECT_LE(worst, 0.5 + 0x1p-16) << "at x = " << worst_x;
  EXPECT_LE(off * 100000, checked) << off << " of " << checked << " differ from float64 tanh rounded";
  std::printf("tanh: %llu inputs, %llu off the rounded float64 value, largest error %.6f ulp\n",
              static_cast<unsigned long long>(checked), static_cast<unsigned long long>(off), worst);
}

TEST(TanhKernel, SpecialValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const float den = std::numeric_limits<float>::denorm_min();
  const float tiny = std::numeric_limits<float>::min();
  struct Case {
    float x, want;
  };
  const Case cases[] = {
      {0.0f, 0.0f},
      {-0.0f, -0.0f},
      {inf, 1.0f},
      {-inf, -1.0f},
      {den, den},
      {-den, -den},
      {from_bits(0x007fffffu), from_bits(0x007fffffu)},  // the largest subnormal
      {tiny, tiny},
      {0x1p-13f, 0x1p-13f},
      {-0x1.fffffep-13f, -0x1.fffffep-13f},
      {9.0f, 0x1.fffffep-1f},  // tanh(9) = 1 - 3.05e-8: the float below 1
      {9.02f, 1.0f},           // from about 9.0109 on tanh rounds to 1
      {9.5f, 1.0f},
      {20.0f, 1.0f},
      {-1e30f, -1.0f},
      {std::numeric_limits<float>::max(), 1.0f},
      {std::numeric_limits<float>::lowest(), -1.0f},
  };
  for (const Case& c : cases) {
    float y = 12345.0f;
    cpu::tanh_f32_run(&c.x, &y, 1);
    EXPECT_EQ(to_bits(y), to_bits(c.want)) << "x = " << c.x;
    EXPECT_EQ(to_bits(cpu::tanh_f32_one(c.x)), to_bits(c.want)) << "x = " << c.x;
  }
  // Around 0.55 and 0.625 (where other forms change formula) and small
  // values, against the rounded float64 tanh, both signs.
  for (float centre : {0.55f, 0.5493061f, 0.625f, 1e-3f, 0.25f, 2.0f, 8.9f}) {
    float v = centre;
    for (int i = 0; i < 2000; ++i, v = std::nextafter(v, 10.0f)) {
      for (float s : {v, -v}) {
        const float want = static_cast<float>(std::tanh(static_cast<double>(s)));
        EXPECT_EQ(to_bits(cpu::tanh_f32_one(s)), to_bits(want)) << "x = " << s;
      }
    }
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (float x : {nan, -nan, from_bits(0x7f800001u), from_bits(0xffc00001u)}) {
    float y = 0;
    cpu::tanh_f32_run(&x, &y, 1);
    EXPECT_TRUE(std::isnan(y));
  }
}

// Inputs for the agreement tests: every 65537th bit pattern and the edges.
std::vector<float> spread_inputs() {
  std::vector<float> x;
  for (std::uint64_t b = 0; b < (std::uint64_t{1} << 32); b += 65537) x.push_back(from_bits(static_cast<std::uint32_t>(b)));
  for (float v : {0.625f, 0.62499994f, -0.625f, 9.5f, 9.02f, 0.5493f, 1e-7f, 0.0f, -0.0f, 1e-45f})
    x.push_back(v);
  return x;
}

// Every width this processor runs gives the 16-byte loop's bits, and an
// element's result does not depend on where it lies in a run (pairs of
// vectors, single vectors, the padded tail) nor on being computed alone.
TEST(TanhKernel, SameBitsAtEveryWidthAndPosition) {
  const std::vector<float> x = spread_inputs();
  const std::size_t n = x.size();
  std::vector<float> narrow(n);
  ASSERT_TRUE(cpu::tanh_f32_run_at(2, x.data(), narrow.data(), n));
  int widths = 1;
  for (std::size_t lanes : {4, 8}) {
    std::vector<float> wide(n, 7.0f);
    if (!cpu::tanh_f32_run_at(lanes, x.data(), wide.data(), n)) {
      EXPECT_EQ(wide[0], 7.0f);
      continue;
    }
    ++widths;
    for (std::size_t i = 0; i < n; ++i)
      if (!std::isnan(x[i])) ASSERT_EQ(to_bits(wide[i]), to_bits(narrow[i])) << lanes << " lanes, x = " << x[i];
  }
  std::printf("tanh: %d vector widths compared\n", widths);
  std::vector<float> whole(n);
  cpu::tanh_f32_run(x.data(), whole.data(), n);
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(x[i])) continue;
    ASSERT_EQ(to_bits(whole[i]), to_bits(narrow[i])) << "x = " << x[i];
    ASSERT_EQ(to_bits(cpu::tanh_f32_one(x[i])), to_bits(narrow[i])) << "x = " << x[i];
  }
  for (std::size_t len : {1, 3, 7, 9, 15, 17, 33, 100}) {
    for (std::size_t at = 0; at + len <= n; at += 997) {
      std::vector<float> part(len);
      cpu::tanh_f32_run(x.data() + at, part.data(), len);
      for (std::size_t i = 0; i < len; ++i)
        if (!std::isnan(x[at + i])) ASSERT_EQ(to_bits(part[i]), to_bits(whole[at + i])) << "x = " << x[at + i];
    }
  }
  // In place.
  std::vector<float> inplace = x;
  cpu::tanh_f32_run(inplace.data(), inplace.data(), n);
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isnan(x[i])) ASSERT_EQ(to_bits(inplace[i]), to_bits(whole[i]));
}

// The tensor operation on float32 (contiguous and strided) and on the 16-bit
// floats (computed in float32 and rounded once) gives the kernel's bits.
TEST(TanhKernel, TensorOperationGivesTheKernelsBits) {
  std::vector<float> x = spread_inputs();
  x.resize(x.size() / 2 * 2);
  const std::size_t n = x.size();
  std::vector<float> want(n);
  cpu::tanh_f32_run(x.data(), want.data(), n);
  const Tensor t = Tensor::from_vec<float>(x, Shape({n}), Device::cpu()).value();
  const std::vector<float> got = t.tanh().value().to_vec1<float>().value();
  const Tensor strided = t.reshape(Shape({n / 2, 2})).value().narrow(1, 1, 1).value();
  const std::vector<float> got_s = strided.tanh().value().flatten_all().value().to_vec1<float>().value();
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isnan(x[i])) ASSERT_EQ(to_bits(got[i]), to_bits(want[i])) << "x = " << x[i];
  for (std::size_t i = 0; i < n / 2; ++i)
    if (!std::isnan(x[2 * i + 1])) ASSERT_EQ(to_bits(got_s[i]), to_bits(want[2 * i + 1])) << "x = " << x[2 * i + 1];
  for (DType dt : {DType::BF16, DType::F16}) {
    const Tensor h = t.to_dtype(dt).value();
    const std::vector<float> hx = h.to_dtype(DType::F32).value().to_vec1<float>().value();
    const std::vector<float> hy = h.tanh().value().to_dtype(DType::F32).value().to_vec1<float>().value();
    std::vector<float> wy(n);
    cpu::tanh_f32_run(hx.data(), wy.data(), n);
    const std::vector<float> wr =
        Tensor::from_vec<float>(wy, Shape({n}), Device::cpu()).value().to_dtype(dt).value().to_dtype(DType::F32).value().to_vec1<float>().value();
    for (std::size_t i = 0; i < n; ++i)
      if (!std::isnan(hx[i])) ASSERT_EQ(to_bits(hy[i]), to_bits(wr[i])) << "x = " << hx[i];
  }
}

}  // namespace
}  // namespace ondrel
