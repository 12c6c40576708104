// The row transforms for signals holding inf or nan: on finite signals every
// route (point-by-point sums, splits in time, the prime-factor split, real
// signals packed into half-size complex ones, Hermitian ones packed before
// the inverse) is the DFT, against a direct long double one; an infinity
// gives the infinities its own sums give, a large prime size all NaN.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

#include "ondrel/cpu_backend/spectral/fft_nonfinite.hpp"

namespace ondrel::cpu {
namespace {

using cld = std::complex<long double>;

std::vector<cld> reference_dft(const std::vector<cld>& x, long double sign) {
  const std::size_t n = x.size();
  std::vector<cld> out(n);
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t j = 0; j < n; ++j) {
      const long double phi = sign * 2 * std::numbers::pi_v<long double> * static_cast<long double>((j * k) % n) /
                              static_cast<long double>(n);
      out[k] += x[j] * cld(std::cos(phi), std::sin(phi));
    }
  return out;
}

double point(std::size_t j, double phase) { return std::sin(0.37 * static_cast<double>(j) + phase) * 2.5; }

// Sizes of every route: sums, 9 and 27 split in threes, 15 by prime factors,
// even sizes split by their largest prime factor, 32 and the chains of larger
// powers of two (nested under a prime: 96, 192), packed real
// sizes, primes summed point by point.
const std::size_t kSizes[] = {1, 2, 3, 4, 7, 8, 9, 12, 15, 16, 17, 18, 20, 21, 24, 27, 30, 32, 36, 45, 64, 89, 96, 100, 128, 192, 256, 1024};

TEST(SpectralNonfinite, ComplexRoutesAreTheDftOnFiniteSignals) {
  for (std::size_t n : kSizes)
    for (bool inverse : {false, true})
      for (bool single : {false, true}) {
      std::vector<double> re(n), im(n);
      std::vector<cld> x(n);
      for (std::size_t j = 0; j < n; ++j) {
        re[j] = point(j, 0.1);
        im[j] = point(j, 1.3);
        x[j] = cld(re[j], im[j]);
      }
      nonfinite_c2c(re, im, inverse, single);
      const std::vector<cld> want = reference_dft(x, inverse ? 1 : -1);
      for (std::size_t k = 0; k < n; ++k) {
        EXPECT_NEAR(re[k], static_cast<double>(want[k].real()), 1e-11) << n << " " << k << " " << single;
        EXPECT_NEAR(im[k], static_cast<double>(want[k].imag()), 1e-11) << n << " " << k << " " << single;
      }
    }
}

TEST(SpectralNonfinite, RealRoutesAreTheDftOnFiniteSignals) {
  for (std::size_t n : kSizes)
    for (bool single : {false, true}) {
    std::vector<double> x(n), ore(n), oim(n);
    std::vector<cld> xc(n);
    for (std::size_t j = 0; j < n; ++j) x[j] = point(j, 0.4), xc[j] = x[j];
    nonfinite_r2c(x.data(), n, n, single, ore.data(), oim.data());
    const std::vector<cld> want = reference_dft(xc, -1);
    for (std::size_t k = 0; k < n; ++k) {
      EXPECT_NEAR(ore[k], static_cast<double>(want[k].real()), 1e-11) << n << " " << k << " " << single;
      EXPECT_NEAR(oim[k], static_cast<double>(want[k].imag()), 1e-11) << n << " " << k << " " << single;
    }
  }
}

TEST(SpectralNonfinite, HermitianRoutesAreTheInverseDftOnFiniteSignals) {
  for (std::size_t n : kSizes) {
    const std::size_t m = n / 2 + 1;
    std::vector<double> re(m), im(m), out(n);
    std::vector<cld> full(n);
    for (std::size_t k = 0; k < m; ++k) {
      re[k] = point(k, 0.7);
      im[k] = k == 0 || 2 * k == n ? 0.0 : point(k, 2.1);
    }
    for (std::size_t t = 0; t < n; ++t) full[t] = t < m ? cld(re[t], im[t]) : cld(re[n - t], -im[n - t]);
    nonfinite_c2r(re.data(), im.data(), m, n, false, out.data());
    const std::vector<cld> want = reference_dft(full, 1);
    for (std::size_t t = 0; t < n; ++t) EXPECT_NEAR(out[t], static_cast<double>(want[t].real()), 1e-11) << n << " " << t;
  }
}

TEST(SpectralNonfinite, AnInfinityGivesTheInfinitiesOfItsOwnSums) {
  const double inf = std::numeric_limits<double>::infinity();
  const double x[3] = {1.0, inf, 3.0};
  double re[3], im[3];
  nonfinite_r2c(x, 3, 3, false, re, im);
  EXPECT_EQ(re[0], inf);
  EXPECT_EQ(im[0], 0.0);
  EXPECT_EQ(re[1], -inf);
  EXPECT_EQ(im[1], -inf);
  EXPECT_EQ(re[2], -inf);
  EXPECT_EQ(im[2], inf);
  // Four points: the quarter turns are taken exactly, so the coefficient the
  // infinity reaches only through a zero component keeps its finite part.
  std::vector<double> cre = {0.0, inf, 0.0, 0.0}, cim(4, 0.0);
  nonfinite_c2c(cre, cim, false, false);
  EXPECT_EQ(cre[1], 0.0);
  EXPECT_EQ(cim[1], -inf);
  EXPECT_EQ(cre[2], -inf);
  EXPECT_EQ(cim[2], 0.0);
}

TEST(SpectralNonfinite, LargePrimeSizesAreAllNan) {
  // 97 points in double precision, 53 in single.
  for (const auto& [n, single] : {std::pair<std::size_t, bool>{97, false}, {53, true}}) {
    std::vector<double> re(n, 0.0), im(n, 0.0);
    re[5] = std::numeric_limits<double>::infinity();
    nonfinite_c2c(re, im, false, single);
    for (std::size_t k = 0; k < re.size(); ++k) EXPECT_TRUE(std::isnan(re[k]) && std::isnan(im[k])) << n << " " << k;
    // One size below stays summed.
    std::vector<double> below(n == 97 ? 89 : 47, 0.0), below_im(below.size(), 0.0);
    below[5] = std::numeric_limits<double>::infinity();
    nonfinite_c2c(below, below_im, false, single);
    EXPECT_EQ(below[0], std::numeric_limits<double>::infinity());
    EXPECT_EQ(below_im[0], 0.0);
  }
}

TEST(SpectralNonfinite, HoldsNonfiniteLooksAtBothPlanes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double re[2] = {1.0, 2.0}, im[2] = {0.0, nan};
  EXPECT_FALSE(holds_nonfinite(re, nullptr, 2));
  EXPECT_TRUE(holds_nonfinite(re, im, 2));
}

}  // namespace
}  // namespace ondrel::cpu
