// The row transforms for signals holding inf or nan, against the rule summed
// term by term: each part of a coefficient is the sum over the points of
// their terms, a term whose twiddle component vanishes (|component| below
// 1e-9, the quarter turns) left out. Non-finite parts must agree exactly
// (NaN, or the infinity and its sign); finite parts within rounding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "ondrel/cpu_backend/spectral/fft.hpp"
#include "ondrel/cpu_backend/spectral/fft_nonfinite.hpp"
#include "plain_loop.hpp"

namespace ondrel::cpu {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

struct Row {
  std::vector<double> re, im;
};

// The DFT summed term by term in the order of the points (sign: the exponent's);
// at 4099 points 17 million terms a row.
PLAIN_LOOP Row rule_dft(const Row& x, double sign) {
  const std::size_t n = x.re.size();
  std::vector<double> cs(n), sn(n);
  for (std::size_t r = 0; r < n; ++r) {
    const double phi = 2 * std::numbers::pi * static_cast<double>(r) / static_cast<double>(n);
    cs[r] = std::abs(std::cos(phi)) < 1e-9 ? 0.0 : std::cos(phi);
    sn[r] = std::abs(std::sin(phi)) < 1e-9 ? 0.0 : sign * std::sin(phi);
  }
  Row out{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t j = 0; j < n; ++j) {
      const double c = cs[(j * k) % n], s = sn[(j * k) % n];
      const double a = x.re[j], b = x.im[j];
      if (c != 0) out.re[k] += a * c, out.im[k] += b * c;
      if (s != 0) out.re[k] -= b * s, out.im[k] += a * s;
    }
  return out;
}

// A signal of small values with `specials` points (or parts) inf, -inf or nan.
Row signal(std::mt19937& rng, std::size_t n, std::size_t specials, bool real) {
  const double values[] = {0.0, 1.0, -2.0, 0.5, 3.25};
  const double odd[] = {kInf, -kInf, kNan};
  Row x{std::vector<double>(n), std::vector<double>(n, 0.0)};
  for (std::size_t j = 0; j < n; ++j) {
    x.re[j] = values[rng() % 5];
    if (!real) x.im[j] = values[rng() % 5];
  }
  for (std::size_t i = 0; i < specials; ++i) {
    std::vector<double>& plane = real || rng() % 2 ? x.re : x.im;
    plane[rng() % n] = odd[rng() % 3];
  }
  return x;
}

void expect_rule(double got, double want, double scale, const std::string& where) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << where << " got " << got;
  } else if (std::isinf(want)) {
    EXPECT_EQ(got, want) << where;
  } else {
    EXPECT_NEAR(got, want, 1e-12 * scale) << where;
  }
}

double scale_of(std::size_t n) { return 4.0 * static_cast<double>(n) + 1.0; }

// Every kind of size of the fast kernels (powers of two, Bluestein's other
// sizes, primes, sizes past 4096), with one to a handful of non-finite values.
const std::size_t kSizes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 15, 16, 17, 24, 31, 32, 45, 64, 97, 100, 128, 210, 4099};

TEST(SpectralNonfinite, ComplexRowsFollowTheRule) {
  std::mt19937 rng(94);
  for (std::size_t n : kSizes)
    for (bool inverse : {false, true})
      for (std::size_t specials : {std::size_t{1}, std::size_t{3}}) {
        const Row x = signal(rng, n, n > 200 ? 1 : specials, false);
        std::vector<double> re = x.re, im = x.im;
        nonfinite_c2c(re, im, inverse);
        const Row want = rule_dft(x, inverse ? 1 : -1);
        for (std::size_t k = 0; k < n; ++k) {
          const std::string where = "n=" + std::to_string(n) + " k=" + std::to_string(k) + (inverse ? " inverse" : "");
          expect_rule(re[k], want.re[k], scale_of(n), where + " re");
          expect_rule(im[k], want.im[k], scale_of(n), where + " im");
        }
      }
}

TEST(SpectralNonfinite, RealRowsFollowTheRule) {
  std::mt19937 rng(95);
  for (std::size_t n : kSizes)
    for (std::size_t specials : {std::size_t{1}, std::size_t{3}}) {
      const Row x = signal(rng, n, n > 200 ? 1 : specials, true);
      const std::size_t f = n / 2 + 1;
      std::vector<double> re(f), im(f);
      nonfinite_r2c(x.re.data(), n, f, re.data(), im.data());
      const Row want = rule_dft(x, -1);
      for (std::size_t k = 0; k < f; ++k) {
        const std::string where = "n=" + std::to_string(n) + " k=" + std::to_string(k);
        expect_rule(re[k], want.re[k], scale_of(n), where + " re");
        expect_rule(im[k], want.im[k], scale_of(n), where + " im");
      }
    }
}

// The Hermitian signal is completed from the coefficients given (missing ones
// zero, the unread imaginary parts dropped) and summed as a complex one.
TEST(SpectralNonfinite, HermitianRowsFollowTheRule) {
  std::mt19937 rng(96);
  for (std::size_t n : kSizes)
    for (std::size_t m : {n / 2 + 1, n / 2 + 3, n / 3 + 1}) {
      if (n > 200 && m != n / 2 + 1) continue;
      const Row given = signal(rng, m, 2, false);
      Row full{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
      for (std::size_t t = 0; t < n; ++t) {
        const std::size_t k = t <= n / 2 ? t : n - t;
        if (k >= m || k > n / 2) continue;
        full.re[t] = given.re[k];
        full.im[t] = k == 0 || 2 * k == n ? 0.0 : (t == k ? given.im[k] : -given.im[k]);
      }
      std::vector<double> out(n);
      nonfinite_c2r(given.re.data(), given.im.data(), m, n, out.data());
      const Row want = rule_dft(full, 1);
      for (std::size_t t = 0; t < n; ++t)
        expect_rule(out[t], want.re[t], scale_of(n), "n=" + std::to_string(n) + " m=" + std::to_string(m) +
                                                         " t=" + std::to_string(t));
    }
}

TEST(SpectralNonfinite, ExactQuarterTurnsKeepFiniteParts) {
  // fft([1, inf, 3]): no quarter turns, every part the infinity's sign.
  const double x[3] = {1.0, kInf, 3.0};
  double re[3], im[3];
  nonfinite_r2c(x, 3, 3, re, im);
  EXPECT_EQ(re[0], kInf);
  EXPECT_EQ(im[0], 0.0);
  EXPECT_EQ(re[1], -kInf);
  EXPECT_EQ(im[1], -kInf);
  EXPECT_EQ(re[2], -kInf);
  EXPECT_EQ(im[2], kInf);
  // Four points: the infinity reaches coefficient 1 only through -i, so its
  // real part keeps the finite points' sum.
  std::vector<double> cre = {2.0, kInf, 0.0, 0.0}, cim = {0.0, 0.0, 0.0, 0.5};
  nonfinite_c2c(cre, cim, false);
  EXPECT_EQ(cre[1], 1.5);
  EXPECT_EQ(cim[1], -kInf);
  EXPECT_EQ(cre[2], -kInf);
  EXPECT_EQ(cim[2], -0.5);
}

TEST(SpectralNonfinite, RowsPastTheTermBudgetAreAllNan) {
  // 4096 infinite points is the budget (the first coefficient +inf, the
  // others NaN from terms of both signs); one more point is past it.
  for (std::size_t n : {std::size_t{4096}, std::size_t{4097}}) {
    std::vector<double> re(n, kInf), im(n, 0.0);
    nonfinite_c2c(re, im, false);
    EXPECT_EQ(std::isinf(re[0]), n == 4096) << n;
    EXPECT_EQ(im[0] == 0.0, n == 4096) << n;
    EXPECT_TRUE(std::isnan(re[1]) && std::isnan(im[1])) << n;
  }
}

TEST(SpectralNonfinite, HoldsNonfiniteLooksAtBothPlanes) {
  const double re[2] = {1.0, 2.0}, im[2] = {0.0, kNan};
  EXPECT_FALSE(holds_nonfinite(re, nullptr, 2));
  EXPECT_TRUE(holds_nonfinite(re, im, 2));
}

// Through the row transforms: a NaN in the unread imaginary part of a
// Hermitian signal's first coefficient changes nothing.
TEST(SpectralNonfinite, UnreadImaginaryPartsStayUnread) {
  const std::vector<double> re = {4.0, 1.0, -2.0}, im = {kNan, 0.5, kInf};
  std::vector<double> out, clean;
  dft_rows_c2r(re, im, 1, 3, 4, 1.0, out);
  dft_rows_c2r(re, {0.0, 0.5, 0.0}, 1, 3, 4, 1.0, clean);
  for (std::size_t t = 0; t < 4; ++t) EXPECT_DOUBLE_EQ(out[t], clean[t]) << t;
}

}  // namespace
}  // namespace ondrel::cpu
