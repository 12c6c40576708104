// The engine kernels behind upsampling, fold, the sequences, QR, multinomial
// sampling and the LSTM: small cases whose answers are known exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "ondrel/cpu_backend/recurrent/lstm.hpp"
#include "ondrel/cpu_backend/factories/multinomial.hpp"
#include "ondrel/cpu_backend/products/qr.hpp"
#include "ondrel/cpu_backend/factories/ranges.hpp"
#include "ondrel/cpu_backend/pooling/unfold_fold.hpp"
#include "ondrel/cpu_backend/pooling/upsample.hpp"

namespace ondrel::cpu {
namespace {

TEST(HostFactoriesKernels, NearestDoublingCopiesEachByteTwice) {
  const std::vector<uint8_t> x{1, 2, 3, 250};
  std::vector<uint8_t> out(16, 0);
  upsample_nearest_planes<uint8_t>(UpsampleMethod::Nearest2d, x.data(), out.data(), 1, {2, 2, 4, 4, {}, {}, false});
  const std::vector<uint8_t> want{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 250, 250, 3, 3, 250, 250};
  EXPECT_EQ(out, want);
}

TEST(HostFactoriesKernels, BilinearKeepsAConstantAndPassesNaNBits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> x{2.5f, 2.5f, 2.5f, 2.5f};
  std::vector<float> out(9);
  upsample_planes<float>(UpsampleMethod::Bilinear2d, x.data(), out.data(), 1, {2, 2, 3, 3, {}, {}, true}, nullptr);
  for (float v : out) EXPECT_EQ(v, 2.5f);
  const std::vector<float> y{nan, 1.0f, 1.0f, 1.0f};
  upsample_planes<float>(UpsampleMethod::Bilinear2d, y.data(), out.data(), 1, {2, 2, 3, 3, {}, {}, true}, nullptr);
  EXPECT_TRUE(std::isnan(out[0]));
  EXPECT_EQ(out[8], 1.0f);
}

TEST(HostFactoriesKernels, FoldOfBoolColumnsIsTheirLogicalOr) {
  // A 2x2 kernel at stride 1 over a 2x3 image: two blocks, the middle
  // column taken by both.
  const SlidingWindow w{2, 2, 1, 1, 0, 0, 1, 1, 2, 3, 1, 2};
  const std::vector<uint8_t> cols{1, 1, 1, 0, 0, 0, 0, 1};  // [kk = 4, L = 2]
  std::vector<uint8_t> img(6, 0);
  fold_planes<uint8_t>(cols.data(), img.data(), 1, w);
  const std::vector<uint8_t> want{1, 1, 0, 0, 0, 1};
  EXPECT_EQ(img, want);
}

TEST(HostFactoriesKernels, LinspaceMeetsBothEndsExactly) {
  std::vector<double> d(7);
  linspace_fma<double>(-0.3, 1.7, 7, d.data());
  EXPECT_EQ(d.front(), -0.3);
  EXPECT_EQ(d.back(), 1.7);
  std::vector<int64_t> i(5);
  linspace_int(0, 9, 5, i.data());
  EXPECT_EQ(i, (std::vector<int64_t>{0, 2, 4, 6, 9}));
  EXPECT_EQ(truncate_saturating_i64(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(truncate_saturating_i64(1e300), std::numeric_limits<int64_t>::max());
}

TEST(HostFactoriesKernels, ArangeStepsEachRunFromItsRoundedFirstValue) {
  // float64: blocks of two runs of four; inside a whole block each run goes
  // on from its first value, the tail counts from the start.
  const double start = 0.0, step = 0.1;
  std::vector<double> d(19);
  arange_float<double>(start, step, d.data(), d.size());
  for (std::size_t i = 0; i < d.size(); ++i) {
    const std::size_t first = i < 16 ? i - i % 4 : i;
    const double base = std::fma(step, static_cast<double>(first), start);
    EXPECT_EQ(d[i], std::fma(static_cast<double>(i - first), step, base)) << i;
  }
  // float32: runs of eight, each value computed in double and rounded once.
  std::vector<float> f(40);
  arange_float<float>(0.3, 0.37, f.data(), f.size());
  for (std::size_t i = 0; i < f.size(); ++i) {
    const std::size_t first = i < 32 ? i - i % 8 : i;
    const double base = static_cast<float>(std::fma(0.37, static_cast<double>(first), 0.3));
    EXPECT_EQ(f[i], static_cast<float>(std::fma(static_cast<double>(i - first), 0.37, base))) << i;
  }
}

TEST(HostFactoriesKernels, QrReconstructsTheMatrix) {
  const std::vector<double> a{2, -1, 0, 1, 3, 1, 0, 1, 4, 1, 0, -2};  // 4 x 3
  std::vector<double> q(12, 0.0), r(9, 0.0);
  qr_householder(a.data(), 1, 4, 3, 3, r.data(), q.data());
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 3; ++j) {
      double s = 0;
      for (std::size_t k = 0; k < 3; ++k) s += q[i * 3 + k] * r[k * 3 + j];
      EXPECT_NEAR(s, a[i * 3 + j], 1e-12);
    }
  EXPECT_EQ(r[3], 0.0);  // below the diagonal
}

// A matrix scaled by a power of two near either end of double's range (its
// squares underflow or overflow) has the same Q and an R scaled alike.
TEST(HostFactoriesKernels, QrOfAScaledMatrixIsScaledAlike) {
  const std::vector<double> a{2, -1, 0, 1, 3, 1, 0, 1, 4, 1, 0, -2};  // 4 x 3
  std::vector<double> q0(12, 0.0), r0(9, 0.0);
  qr_householder(a.data(), 1, 4, 3, 3, r0.data(), q0.data());
  for (int e : {-540, 540, -1000, 1000}) {
    std::vector<double> s(a.size()), q(12, 0.0), r(9, 0.0);
    for (std::size_t i = 0; i < a.size(); ++i) s[i] = std::ldexp(a[i], e);
    qr_householder(s.data(), 1, 4, 3, 3, r.data(), q.data());
    EXPECT_EQ(q, q0) << e;
    for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i], std::ldexp(r0[i], e)) << e << " " << i;
  }
}

// Equal quotients come in the order upstream's top-k selection leaves them
// (torch.topk of [1, 3, nan, 3] keeps positions 2, 3, 1; of [0, 0.5, 0, 0.7]
// keeps 3, 1, 2).
TEST(HostFactoriesKernels, RacePicksNaNFirstThenLargestWithTiesAsTopK) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> ratio{1.0, 3.0, nan, 3.0};
  std::vector<int64_t> out(3);
  multinomial_race_pick(ratio.data(), 1, 4, 3, out.data());
  EXPECT_EQ(out, (std::vector<int64_t>{2, 3, 1}));
  const std::vector<double> zeros{0.0, 0.5, 0.0, 0.7};
  multinomial_race_pick(zeros.data(), 1, 4, 3, out.data());
  EXPECT_EQ(out, (std::vector<int64_t>{3, 1, 2}));
  const std::vector<double> p{0.0, 0.0, 1.0, -1.0};
  EXPECT_EQ(multinomial_race_check(p.data(), 2, 2), MultinomialFault::Invalid);
  EXPECT_EQ(multinomial_race_check(p.data(), 1, 2), MultinomialFault::SumNotPositive);
}

TEST(HostFactoriesKernels, LstmWithoutStepsPassesTheStatesRounded) {
  const std::vector<double> h0{0.1, 0.2}, c0{0.3, 0.4}, wih(4), whh(8);
  const double* params[] = {wih.data(), whh.data()};
  std::vector<double> hn(2), cn(2);
  const LstmShape s{0, 1, 1, 2, 1, 1, false, false};
  lstm_forward(s, nullptr, h0.data(), c0.data(), params, [](double v) { return static_cast<double>(static_cast<float>(v)); },
               nullptr, hn.data(), cn.data());
  EXPECT_EQ(hn[0], static_cast<double>(0.1f));
  EXPECT_EQ(cn[1], static_cast<double>(0.4f));
}

}  // namespace
}  // namespace ondrel::cpu
