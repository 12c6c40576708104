// The host transform: iterative radix-2 for powers of two, Bluestein's
// chirp-z transform (through three power-of-two transforms) otherwise.
#include <cmath>
#include <numbers>

#include "aten/spectral/fft.hpp"

namespace torch_c::aten {
namespace {

// Requires a power-of-two length, with im as long as re, and leaves both directions unscaled, so
// any 1/n is the caller's job.
void fft_radix2(std::vector<double>& re, std::vector<double>& im, bool inverse) {
  const std::size_t n = re.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    // j counts in bit-reversed order: the carry runs down from the top bit. For n = 8, i = 1, 2,
    // 3, 4 gives j = 4, 2, 6, 1. Swapping only when i < j keeps a pair from being swapped back.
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
        // The q half is written first because it still needs the old value at p.
        re[q] = re[p] - tr;
        im[q] = im[p] - ti;
        re[p] = re[p] + tr;
        im[p] = im[p] + ti;
      }
  }
}

// Rewrites jk as (j² + k² - (k - j)²) / 2, which turns a DFT of any length into a convolution with
// a chirp. The direction lives only in the chirp's sign, so the inner transforms run the same way
// for both.
void fft_bluestein(std::vector<double>& re, std::vector<double>& im, bool inverse) {
  const std::size_t n = re.size();
  const double s = inverse ? 1.0 : -1.0;
  std::vector<double> cr(n), ci(n);
  for (std::size_t k = 0; k < n; ++k) {
    // The chirp repeats every 2n in k², so reducing first keeps the angle small and exact; 128
    // bits keep k * k from overflowing. For n = 5, k = 4: 16 mod 10 = 6.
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
    // Negative lags wrap to the end of the buffer. With m >= 2n - 1 they never meet the positive
    // ones: n = 5 gives m = 16, lags at 1..4 and 12..15.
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
  // Undoes the factor m left by the unscaled forward and inverse pair; the result itself stays
  // unscaled, like the radix-2 path.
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
  // Zero or one point is its own transform.
  if (n <= 1) return;
  if ((n & (n - 1)) == 0) fft_radix2(re, im, inverse);
  else fft_bluestein(re, im, inverse);
}

}  // namespace torch_c::aten
