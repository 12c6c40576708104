// Row transforms of signals holding an infinity or a NaN: the DFT of the
// finite points by the fast kernels, plus the terms of the non-finite ones
// with exact twiddle signs (see the header).
#include "ondrel/cpu_backend/spectral/fft_nonfinite.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ondrel/cpu_backend/spectral/fft.hpp"

namespace ondrel::cpu {
namespace {

// The signs of the cosine and the sine of the turn 2 pi r / n (r < n),
// exactly 0 at the quarter turns; decided on integers, so no rounding of a
// cosine or a sine can make a zero component nonzero or flip a sign.
int cos_sign(std::size_t r, std::size_t n) {
  if (4 * r == n || 4 * r == 3 * n) return 0;
  return 4 * r < n || 4 * r > 3 * n ? 1 : -1;
}

int sin_sign(std::size_t r, std::size_t n) {
  if (r == 0 || 2 * r == n) return 0;
  return 2 * r < n ? 1 : -1;
}

// A copy of the n values with every infinity and NaN set to 0.
std::vector<double> finite_values(const double* v, std::size_t n) {
  std::vector<double> out(v, v + n);
  for (double& x : out)
    if (!std::isfinite(x)) x = 0.0;
  return out;
}

std::size_t count_nonfinite(const double* v, std::size_t n) {
  return v ? static_cast<std::size_t>(std::count_if(v, v + n, [](double x) { return !std::isfinite(x); })) : 0;
}

// Adds to the first f coefficients (ore, oim), which hold the DFT of the
// finite points, the terms of the non-finite points of (re, im) (im may be
// null: a real signal); `sign` is the exponent's, -1 forward. IEEE sums do
// the rest: inf + -inf and anything + NaN are NaN. Past the budget every
// coefficient is NaN.
void add_nonfinite_terms(const double* re, const double* im, std::size_t n, std::size_t f, int sign, double* ore,
                         double* oim) {
  if (n == 0 || f == 0) return;
  const std::size_t count = count_nonfinite(re, n) + count_nonfinite(im, n);
  if (count > kNonfiniteTermBudget / n) {
    std::fill(ore, ore + f, std::numeric_limits<double>::quiet_NaN());
    std::fill(oim, oim + f, std::numeric_limits<double>::quiet_NaN());
    return;
  }
  for (std::size_t j = 0; j < n; ++j) {
    const double a = re[j], b = im ? im[j] : 0.0;
    const bool a_out = !std::isfinite(a), b_out = !std::isfinite(b);
    if (!a_out && !b_out) continue;
    // (a + ib)(c + is) = (ac - bs) + i(as + bc), r = jk mod n.
    for (std::size_t k = 0, r = 0; k < f; ++k, r = r + j >= n ? r + j - n : r + j) {
      const int c = cos_sign(r, n), s = sign * sin_sign(r, n);
      if (a_out) {
        if (c != 0) ore[k] += a * c;
        if (s != 0) oim[k] += a * s;
      }
      if (b_out) {
        if (s != 0) ore[k] -= b * s;
        if (c != 0) oim[k] += b * c;
      }
    }
  }
}

}  // namespace

bool holds_nonfinite(const double* re, const double* im, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(re[i]) || (im && !std::isfinite(im[i]))) return true;
  return false;
}

void nonfinite_c2c(std::vector<double>& re, std::vector<double>& im, bool inverse) {
  const std::size_t n = re.size();
  std::vector<double> yr = finite_values(re.data(), n), yi = finite_values(im.data(), n);
  dft_in_place(yr, yi, inverse);
  add_nonfinite_terms(re.data(), im.data(), n, n, inverse ? 1 : -1, yr.data(), yi.data());
  re = std::move(yr);
  im = std::move(yi);
}

void nonfinite_r2c(const double* x, std::size_t n, std::size_t f, double* ore, double* oim) {
  std::vector<double> yr = finite_values(x, n), yi(n, 0.0);
  dft_in_place(yr, yi, false);
  std::copy_n(yr.begin(), f, ore);
  std::copy_n(yi.begin(), f, oim);
  // No term reaches the imaginary parts of the first coefficient and of an
  // even size's middle one: they are 0, whatever the kernel rounded.
  for (std::size_t k : {std::size_t{0}, n / 2})
    if (k < f && (k == 0 || 2 * k == n)) oim[k] = 0.0;
  add_nonfinite_terms(x, nullptr, n, f, -1, ore, oim);
}

void nonfinite_c2r(const double* re, const double* im, std::size_t m, std::size_t n, double* out) {
  // The Hermitian signal of n points: coefficients 0..n/2 as given (zero
  // past the m given, the imaginary parts of the first and of an even size's
  // middle one not read), the rest their mirrored conjugates.
  const std::size_t half = n / 2, used = std::min(m, half + 1);
  std::vector<double> fr(n, 0.0), fi(n, 0.0);
  for (std::size_t t = 0; t < n; ++t) {
    const bool mirrored = t > half;
    const std::size_t k = mirrored ? n - t : t;
    if (k >= used) continue;
    fr[t] = re[k];
    fi[t] = k == 0 || 2 * k == n ? 0.0 : (mirrored ? -im[k] : im[k]);
  }
  nonfinite_c2c(fr, fi, true);
  std::copy_n(fr.begin(), n, out);
}

}  // namespace ondrel::cpu
