// Row transforms in float64: radix-2 for powers of two, Bluestein otherwise;
// a row holding an infinity or a NaN goes through fft_nonfinite.cpp.
#include "ondrel/cpu_backend/spectral/fft.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

#include "ondrel/cpu_backend/spectral/fft_nonfinite.hpp"

namespace ondrel::cpu {
namespace {

void fft_radix2(std::vector<double>& re, std::vector<double>& im, bool inverse) {
  const std::size_t n = re.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j |= bit;
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  const double s = inverse ? 1.0 : -1.0;
  std::vector<double> wr, wi;
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::size_t half = len / 2;
    const double theta = len == 2 ? s * 2.0 * std::numbers::pi * 0.5 : s * 2.0 * std::numbers::pi / static_cast<double>(len);
    wr.resize(half);
    wi.resize(half);
    for (std::size_t j = 0; j < half; ++j) {
      wr[j] = std::cos(theta * static_cast<double>(j));
      wi[j] = std::sin(theta * static_cast<double>(j));
    }
    for (std::size_t b = 0; b < n; b += len)
      for (std::size_t j = 0; j < half; ++j) {
        const std::size_t p = b + j, q = b + j + half;
        const double tr = wr[j] * re[q] - wi[j] * im[q];
        const double ti = wi[j] * re[q] + wr[j] * im[q];
        re[q] = re[p] - tr;
        im[q] = im[p] - ti;
        re[p] = re[p] + tr;
        im[p] = im[p] + ti;
      }
  }
}

void fft_bluestein(std::vector<double>& re, std::vector<double>& im, bool inverse) {
  const std::size_t n = re.size();
  const double s = inverse ? 1.0 : -1.0;
  std::vector<double> cr(n), ci(n);
  for (std::size_t k = 0; k < n; ++k) {
    const unsigned __int128 r = (static_cast<unsigned __int128>(k) * k) % (static_cast<unsigned __int128>(2) * n);
    const double phi = ((s * std::numbers::pi) * static_cast<double>(r)) / static_cast<double>(n);
    cr[k] = std::cos(phi);
    ci[k] = std::sin(phi);
  }
  std::size_t m = 1;
  while (m < 2 * n - 1) m <<= 1;
  std::vector<double> ar(m, 0.0), ai(m, 0.0), br(m, 0.0), bi(m, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    ar[k] = re[k] * cr[k] - im[k] * ci[k];
    ai[k] = re[k] * ci[k] + im[k] * cr[k];
  }
  br[0] = cr[0];
  bi[0] = -ci[0];
  for (std::size_t k = 1; k < n; ++k) {
    br[k] = br[m - k] = cr[k];
    bi[k] = bi[m - k] = -ci[k];
  }
  fft_radix2(ar, ai, false);
  fft_radix2(br, bi, false);
  for (std::size_t k = 0; k < m; ++k) {
    const double pr = ar[k] * br[k] - ai[k] * bi[k];
    const double pi = ar[k] * bi[k] + ai[k] * br[k];
    ar[k] = pr;
    ai[k] = pi;
  }
  fft_radix2(ar, ai, true);
  const double inv_m = 1.0 / static_cast<double>(m);
  for (std::size_t k = 0; k < n; ++k) {
    const double yr = ar[k] * inv_m, yi = ai[k] * inv_m;
    re[k] = yr * cr[k] - yi * ci[k];
    im[k] = yr * ci[k] + yi * cr[k];
  }
}

}  // namespace

void dft_in_place(std::vector<double>& re, std::vector<double>& im, bool inverse) {
  const std::size_t n = re.size();
  if (n <= 1) return;
  if ((n & (n - 1)) == 0) fft_radix2(re, im, inverse);
  else fft_bluestein(re, im, inverse);
}

// The row transforms below send a row holding an infinity or a NaN to the
// non-finite kernels, whose rule is the same on every machine: each real and
// imaginary part of a coefficient is the DFT's sum of terms with the
// twiddles' zero components left out exactly, so an infinity or a NaN
// reaches only the coefficients it has a nonzero term in (fft_nonfinite.hpp).
// Finite rows stay on the fast kernels.

void dft_rows_c2c(const std::vector<double>& re, const std::vector<double>& im, std::size_t n, bool inverse,
                  double factor, std::vector<double>& ore, std::vector<double>& oim) {
  const std::size_t rows = n == 0 ? 0 : re.size() / n;
  ore.assign(re.size(), 0.0);
  oim.assign(im.size(), 0.0);
  std::vector<double> wr(n), wi(n);
  for (std::size_t r = 0; r < rows; ++r) {
    std::copy_n(re.begin() + static_cast<std::ptrdiff_t>(r * n), n, wr.begin());
    std::copy_n(im.begin() + static_cast<std::ptrdiff_t>(r * n), n, wi.begin());
    if (holds_nonfinite(wr.data(), wi.data(), n)) nonfinite_c2c(wr, wi, inverse);
    else dft_in_place(wr, wi, inverse);
    for (std::size_t k = 0; k < n; ++k) {
      ore[r * n + k] = factor * wr[k];
      oim[r * n + k] = factor * wi[k];
    }
  }
}

void dft_rows_r2c(const std::vector<double>& values, std::size_t rows, std::size_t n, std::size_t f, double factor,
                  std::vector<double>& ore, std::vector<double>& oim) {
  ore.assign(rows * f, 0.0);
  oim.assign(rows * f, 0.0);
  std::vector<double> wr(n), wi(n);
  if (n > 0)
    for (std::size_t r = 0; r < rows; ++r) {
      std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(r * n), n, wr.begin());
      std::fill(wi.begin(), wi.end(), 0.0);
      if (holds_nonfinite(wr.data(), nullptr, n)) {
        const std::vector<double> row = wr;
        nonfinite_r2c(row.data(), n, f, wr.data(), wi.data());
      } else {
        dft_in_place(wr, wi, false);
      }
      for (std::size_t k = 0; k < f; ++k) {
        ore[r * f + k] = factor * wr[k];
        oim[r * f + k] = factor * wi[k];
      }
    }
}

void dft_rows_c2r(const std::vector<double>& re, const std::vector<double>& im, std::size_t rows, std::size_t m,
                  std::size_t n, double factor, std::vector<double>& out) {
  const std::size_t used = std::min(m, n / 2 + 1);
  out.assign(rows * n, 0.0);
  std::vector<double> wr(n), wi(n);
  for (std::size_t r = 0; r < rows; ++r) {
    const double* rr = re.data() + r * m;
    const double* ri = im.data() + r * m;
    // Any non-finite coefficient given, read or not: the fast kernels would
    // read the imaginary part of the first one.
    if (holds_nonfinite(rr, ri, m)) {
      nonfinite_c2r(rr, ri, m, n, wr.data());
      for (std::size_t t = 0; t < n; ++t) out[r * n + t] = factor * wr[t];
      continue;
    }
    for (std::size_t t = 0; t < n; ++t) {
      const std::size_t i = n - t;
      if (t < used) wr[t] = rr[t], wi[t] = ri[t];
      else if (i < used) wr[t] = rr[i], wi[t] = -ri[i];
      else wr[t] = 0.0, wi[t] = 0.0;
    }
    dft_in_place(wr, wi, true);
    for (std::size_t t = 0; t < n; ++t) out[r * n + t] = factor * wr[t];
  }
}

}  // namespace ondrel::cpu
