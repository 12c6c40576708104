// One-axis Fourier passes over tensors: values against a direct long double
// DFT along an inner and the last axis of strided operands, one-sided and
// full real transforms, complex-to-real with trimmed and zero-filled
// coefficients, empty axes, result element types and the transformed axis
// innermost in memory; the frames of signal rows as views.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "ondrel/cpu_backend/spectral/fft_passes.hpp"
#include "ondrel/cpu_backend/spectral/signal_frames.hpp"
#include "tensor_test_util.hpp"

namespace ondrel::cpu {
namespace {

using cld = std::complex<long double>;

Tensor wave(std::vector<std::size_t> dims, double phase, DType dtype = DType::F64) {
  Shape shape(dims);
  std::vector<double> v(shape.elem_count());
  for (std::size_t k = 0; k < v.size(); ++k) v[k] = std::sin(0.71 * static_cast<double>(k) + phase) * 3.0;
  return Tensor::from_vec(std::move(v), std::move(shape), ttest::kCpu).value().to_dtype(dtype).value();
}

// Element (i, j, k) of a rank-3 tensor, widened.
double at3(const Tensor& t, std::size_t i, std::size_t j, std::size_t k) {
  const auto& d = t.dims();
  const std::vector<double> v = ttest::values<double>(t.to_dtype(DType::F64).value());
  return v[(i * d[1] + j) * d[2] + k];
}

// The DFT along axis 1 of a [a, n, b] complex signal at (i, out index, k),
// input points beyond the signal read as the Hermitian mirror when `hermitian`.
cld dft_at(const std::vector<cld>& signal, long double sign, std::size_t q) {
  cld s = 0;
  const std::size_t n = signal.size();
  for (std::size_t t = 0; t < n; ++t) {
    const long double ang = sign * 2.0L * std::numbers::pi_v<long double> * static_cast<long double>(t * q % n) / n;
    s += signal[t] * cld(std::cos(ang), std::sin(ang));
  }
  return s;
}

struct C2cCase {
  const char* name;
  std::size_t axis;
  bool inverse;
  std::size_t n;  // 8: radix-2, 6 and 7: chirp-z
};

class FftPassC2c : public ::testing::TestWithParam<C2cCase> {};

TEST_P(FftPassC2c, MatchesDirectDftOnTransposedPlanes) {
  const C2cCase c = GetParam();
  // Planes of [3, n, 4] read through a transposed view of [n, 3, 4].
  const Tensor re = wave({c.n, 3, 4}, 0.2).transpose(0, 1).value();
  const Tensor im = wave({c.n, 3, 4}, 1.3).transpose(0, 1).value();
  const std::size_t axis = c.axis;
  const double factor = 0.5;
  const FftPlanes out = fft_pass_c2c(re, im, axis, c.inverse, factor).value();
  ASSERT_EQ(out.re.dims(), re.dims());
  ASSERT_EQ(out.re.dtype(), DType::F64);
  EXPECT_EQ(out.re.layout().stride()[axis], 1u);  // the transformed axis innermost
  const auto& d = re.dims();
  for (std::size_t i = 0; i < d[0]; ++i)
    for (std::size_t j = 0; j < d[1]; ++j)
      for (std::size_t k = 0; k < d[2]; ++k) {
        std::size_t idx[3] = {i, j, k};
        const std::size_t q = idx[axis];
        std::vector<cld> sig(d[axis]);
        for (std::size_t t = 0; t < d[axis]; ++t) {
          idx[axis] = t;
          sig[t] = cld(at3(re, idx[0], idx[1], idx[2]), at3(im, idx[0], idx[1], idx[2]));
        }
        const cld want = dft_at(sig, c.inverse ? 1.0L : -1.0L, q) * static_cast<long double>(factor);
        EXPECT_NEAR(at3(out.re, i, j, k), static_cast<double>(want.real()), 1e-12) << i << j << k;
        EXPECT_NEAR(at3(out.im, i, j, k), static_cast<double>(want.imag()), 1e-12) << i << j << k;
      }
}

INSTANTIATE_TEST_SUITE_P(Axes, FftPassC2c,
                         ::testing::Values(C2cCase{"inner_pow2", 1, false, 8}, C2cCase{"inner_odd_inverse", 1, true, 7},
                                           C2cCase{"last", 2, false, 6}, C2cCase{"first_inverse", 0, true, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FftPassR2c, OneSidedAndFullCoefficientsInFloat32) {
  const Tensor x = wave({2, 9}, 0.4, DType::F32);
  for (std::size_t f : {5u, 9u}) {
    const FftPlanes out = fft_pass_r2c(x, 1, f, 1.0, DType::F32).value();
    ASSERT_EQ(out.re.dtype(), DType::F32);
    ASSERT_EQ(out.im.dims(), (std::vector<std::size_t>{2, f}));
    const std::vector<float> xv = ttest::values<float>(x);
    const std::vector<float> rv = ttest::values<float>(out.re), iv = ttest::values<float>(out.im);
    for (std::size_t r = 0; r < 2; ++r) {
      std::vector<cld> sig(9);
      for (std::size_t t = 0; t < 9; ++t) sig[t] = xv[r * 9 + t];
      for (std::size_t q = 0; q < f; ++q) {
        const cld want = dft_at(sig, -1.0L, q);
        EXPECT_NEAR(rv[r * f + q], static_cast<double>(want.real()), 2e-5);
        EXPECT_NEAR(iv[r * f + q], static_cast<double>(want.imag()), 2e-5);
      }
    }
  }
}

TEST(FftPassR2c, EmptyAxisGivesZeroCoefficients) {
  const Tensor x = Tensor::zeros_impl(Shape({3, 0}), DType::F64, ttest::kCpu, false).value();
  const FftPlanes out = fft_pass_r2c(x, 1, 1, 1.0, DType::F64).value();
  EXPECT_EQ(out.re.dims(), (std::vector<std::size_t>{3, 1}));
  for (double v : ttest::values<double>(out.re)) EXPECT_EQ(v, 0.0);
  for (double v : ttest::values<double>(out.im)) EXPECT_EQ(v, 0.0);
}

struct C2rCase {
  const char* name;
  std::size_t m, n;  // m coefficients in, n points out
};

class FftPassC2r : public ::testing::TestWithParam<C2rCase> {};

// The inverse of the Hermitian extension of the first min(m, n/2 + 1)
// coefficients (the rest zero), along axis 0 of a [m, 2] operand.
TEST_P(FftPassC2r, MatchesInverseOfHermitianExtension) {
  const C2rCase c = GetParam();
  const Tensor re = wave({c.m, 2}, 0.9), im = wave({c.m, 2}, 2.1);
  const double factor = 1.0 / static_cast<double>(c.n);
  const Tensor out = fft_pass_c2r(re, im, 0, c.n, factor).value();
  ASSERT_EQ(out.dims(), (std::vector<std::size_t>{c.n, 2}));
  EXPECT_EQ(out.layout().stride()[0], 1u);
  const std::vector<double> rv = ttest::values<double>(re), iv = ttest::values<double>(im);
  const std::vector<double> ov = ttest::values<double>(out);
  const std::size_t used = std::min(c.m, c.n / 2 + 1);
  for (std::size_t col = 0; col < 2; ++col) {
    std::vector<cld> full(c.n, 0);
    for (std::size_t t = 0; t < c.n; ++t) {
      if (t < used) full[t] = cld(rv[t * 2 + col], iv[t * 2 + col]);
      else if (c.n - t < used) full[t] = std::conj(cld(rv[(c.n - t) * 2 + col], iv[(c.n - t) * 2 + col]));
    }
    for (std::size_t q = 0; q < c.n; ++q) {
      const long double want = (dft_at(full, 1.0L, q) * static_cast<long double>(factor)).real();
      EXPECT_NEAR(ov[q * 2 + col], static_cast<double>(want), 1e-12) << q;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, FftPassC2r,
                         ::testing::Values(C2rCase{"even", 5, 8}, C2rCase{"odd", 5, 9}, C2rCase{"trimmed", 7, 6},
                                           C2rCase{"zero_filled", 2, 10}, C2rCase{"single_point", 3, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FramesCase {
  const char* name;
  std::size_t length, width, hop, frames;
};

class SignalFrames : public ::testing::TestWithParam<FramesCase> {};

// Frames of rows 1..2 of a [3, L] signal narrowed from its storage start, and
// of the same rows read through a transposed (non-contiguous) layout.
TEST_P(SignalFrames, FrameSamplesAreTheRowsAtHopSteps) {
  const FramesCase c = GetParam();
  const Tensor base = ttest::range_f32(Shape({3, c.length})).narrow(0, 1, 2).value();
  const Tensor transposed =
      ttest::range_f32(Shape({3, c.length})).t().value().contiguous().value().t().value().narrow(0, 1, 2).value();
  for (const Tensor& signal : {base, transposed}) {
    const Tensor f = signal_frames(signal, c.width, c.hop).value();
    ASSERT_EQ(f.dims(), (std::vector<std::size_t>{2, c.frames, c.width}));
    const std::vector<float> v = ttest::values<float>(f);
    for (std::size_t b = 0; b < 2; ++b)
      for (std::size_t fr = 0; fr < c.frames; ++fr)
        for (std::size_t k = 0; k < c.width; ++k)
          EXPECT_EQ(v[(b * c.frames + fr) * c.width + k], static_cast<float>((b + 1) * c.length + fr * c.hop + k));
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, SignalFrames,
                         ::testing::Values(FramesCase{"overlapping", 10, 4, 2, 4}, FramesCase{"whole_row", 6, 6, 3, 1},
                                           FramesCase{"gapped", 11, 2, 4, 3}, FramesCase{"tail_dropped", 9, 4, 3, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SignalFramesRefusal, FramesWiderThanTheRowOrZeroHop) {
  const Tensor x = ttest::range_f32(Shape({1, 5}));
  EXPECT_FALSE(signal_frames(x, 6, 1).ok());
  EXPECT_FALSE(signal_frames(x, 2, 0).ok());
  EXPECT_FALSE(signal_frames(ttest::range_f32(Shape({5})), 2, 1).ok());
}

}  // namespace
}  // namespace ondrel::cpu
