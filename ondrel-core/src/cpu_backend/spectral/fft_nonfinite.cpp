// Row transforms of signals holding an infinity or a NaN, in upstream's order
// of products and sums (see the header).
#include "ondrel/cpu_backend/spectral/fft_nonfinite.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <span>

namespace ondrel::cpu {
namespace {

struct Twiddle {
  double c, s;
};

// e^(sign 2 pi i r / n) with the quarter turns exact.
Twiddle twiddle(std::size_t jk, std::size_t n, double sign) {
  const std::size_t r = jk % n;
  if (r == 0) return {1.0, 0.0};
  if (2 * r == n) return {-1.0, 0.0};
  if (4 * r == n) return {0.0, sign};
  if (4 * r == 3 * n) return {0.0, -sign};
  const double phi = (2.0 * std::numbers::pi * static_cast<double>(r)) / static_cast<double>(n);
  return {std::cos(phi), sign * std::sin(phi)};
}

struct Points {
  std::vector<double> re, im;
  explicit Points(std::size_t n = 0) : re(n, 0.0), im(n, 0.0) {}
  std::size_t size() const { return re.size(); }
};

// (a + ib)(c + is), a twiddle of exactly +-1 or +-i taken without products.
void rotate(double& a, double& b, Twiddle w) {
  if (w.s == 0.0 && w.c == 1.0) return;
  if (w.s == 0.0 && w.c == -1.0) {
    a = -a;
    b = -b;
    return;
  }
  const double ar = a;
  if (w.c == 0.0) {
    a = w.s > 0 ? -b : b;
    b = w.s > 0 ? ar : -ar;
    return;
  }
  a = ar * w.c - b * w.s;
  b = ar * w.s + b * w.c;
}

// One transform's direction and precision. Prime sizes above the largest
// summed prime (89 in double precision, 47 in single) are transformed
// through a chirp, which makes every coefficient NaN once a point is not
// finite.
struct Pass {
  double sign;
  bool single;
  std::size_t largest_summed_prime;
  static Pass of(bool inverse, bool single) {
    return {inverse ? 1.0 : -1.0, single, single ? std::size_t{47} : std::size_t{89}};
  }
};

// The DFT summed point by point; a term whose twiddle component is 0 is left out.
Points direct(const Points& x, Pass pass) {
  const std::size_t n = x.size();
  if (n > pass.largest_summed_prime && holds_nonfinite(x.re.data(), x.im.data(), n)) {
    Points out(n);
    std::fill(out.re.begin(), out.re.end(), std::numeric_limits<double>::quiet_NaN());
    std::fill(out.im.begin(), out.im.end(), std::numeric_limits<double>::quiet_NaN());
    return out;
  }
  std::vector<Twiddle> turns(n);
  for (std::size_t r = 0; r < n; ++r) turns[r] = twiddle(r, n, pass.sign);
  Points out(n);
  for (std::size_t k = 0; k < n; ++k) {
    double re = 0.0, im = 0.0;
    for (std::size_t j = 0, jk = 0; j < n; ++j, jk = (jk + k) % n) {
      const Twiddle w = turns[jk];
      if (w.c != 0.0) {
        re += x.re[j] * w.c;
        im += x.im[j] * w.c;
      }
      if (w.s != 0.0) {
        re -= x.im[j] * w.s;
        im += x.re[j] * w.s;
      }
    }
    out.re[k] = re;
    out.im[k] = im;
  }
  return out;
}

Points ordered_c2c(const Points& x, Pass pass);

// How the twiddles of a split in time are applied to the residues but the
// first (whose twiddles are all 1 and never applied).
enum class Twiddles : uint8_t {
  Exact,           // exact zero components left out, +-1 and +-i without products
  Full,            // full complex products
  FullButFirstColumn,  // full products, but the first column's (1) only for the second residue
};

// How a size is split in time: r transforms of n/r points and how the
// twiddles between are applied.
struct TimeSplit {
  std::size_t r = 0;
  Twiddles twiddles = Twiddles::Exact;
};

std::size_t smallest_prime_factor(std::size_t n) {
  for (std::size_t p = 2; p * p <= n; ++p)
    if (n % p == 0) return p;
  return n;
}

std::size_t largest_prime_factor(std::size_t n) {
  std::size_t largest = 1;
  for (std::size_t p = 2; p * p <= n; ++p)
    while (n % p == 0) largest = p, n /= p;
  return n > 1 ? n : largest;
}

// Up to 16 points a transform is summed point by point (9 split in three,
// 15 split by prime factors); an odd size above splits by its smallest prime
// factor, an even one by its largest with full twiddle products, but 32,
// split into 8 transforms of 4 without (larger powers of two follow chains).
TimeSplit time_split_of(std::size_t n) {
  if (n == 9) return {3, Twiddles::Exact};
  if (n <= 16) return {};
  if (n == 32) return {8, Twiddles::Exact};
  if (n % 2 == 1) {
    const std::size_t p = smallest_prime_factor(n);
    return p == n ? TimeSplit{} : TimeSplit{p, Twiddles::Exact};
  }
  const std::size_t p = largest_prime_factor(n);
  return {p == 2 ? 8 : p, Twiddles::Full};
}

// One decimation-in-time split: r transforms of the n/r points of each
// residue, twiddled, then n/r transforms of r across them.
template <typename Sub>
Points split_in_time(const Points& x, TimeSplit split, Pass pass, Sub&& sub) {
  const std::size_t r = split.r, n = x.size(), m = n / r;
  std::vector<Points> subs;
  for (std::size_t q = 0; q < r; ++q) {
    Points part(m);
    for (std::size_t j = 0; j < m; ++j) {
      part.re[j] = x.re[j * r + q];
      part.im[j] = x.im[j * r + q];
    }
    subs.push_back(sub(part, pass));
  }
  Points out(n), column(r);
  for (std::size_t k = 0; k < m; ++k) {
    for (std::size_t q = 0; q < r; ++q) {
      column.re[q] = subs[q].re[k];
      column.im[q] = subs[q].im[k];
      const Twiddle w = twiddle(q * k, n, pass.sign);
      if (q == 0 || (split.twiddles == Twiddles::FullButFirstColumn && k == 0 && q > 1)) continue;
      if (split.twiddles == Twiddles::Exact) {
        rotate(column.re[q], column.im[q], w);
        continue;
      }
      const double a = column.re[q], b = column.im[q];
      column.re[q] = a * w.c - b * w.s;
      column.im[q] = a * w.s + b * w.c;
    }
    const Points y = direct(column, pass);
    for (std::size_t p = 0; p < r; ++p) {
      out.re[k + p * m] = y.re[p];
      out.im[k + p * m] = y.im[p];
    }
  }
  return out;
}

// The prime-factor split of n = n1 * n2 (coprime): no twiddles, the points
// and the coefficients re-indexed by residues.
Points prime_factor_split(const Points& x, std::size_t n1, std::size_t n2, Pass pass) {
  const std::size_t n = n1 * n2;
  std::vector<Points> rows(n1, Points(n2));
  for (std::size_t j1 = 0; j1 < n1; ++j1)
    for (std::size_t j2 = 0; j2 < n2; ++j2) {
      const std::size_t at = (j1 * n2 + j2 * n1) % n;
      rows[j1].re[j2] = x.re[at];
      rows[j1].im[j2] = x.im[at];
    }
  Points column(n1);
  for (std::size_t j2 = 0; j2 < n2; ++j2) {
    for (std::size_t j1 = 0; j1 < n1; ++j1) {
      column.re[j1] = rows[j1].re[j2];
      column.im[j1] = rows[j1].im[j2];
    }
    const Points y = direct(column, pass);
    for (std::size_t k1 = 0; k1 < n1; ++k1) {
      rows[k1].re[j2] = y.re[k1];
      rows[k1].im[j2] = y.im[k1];
    }
  }
  for (Points& row : rows) row = direct(row, pass);
  Points out(n);
  for (std::size_t k = 0; k < n; ++k) {
    out.re[k] = rows[k % n1].re[k % n2];
    out.im[k] = rows[k % n1].im[k % n2];
  }
  return out;
}

// The factors a power of two from 64 to 4096 is split by, first to last,
// with full twiddle products at every level; empty for other sizes.
std::span<const std::size_t> power_of_two_chain(std::size_t n) {
  static constexpr std::size_t k64[] = {8, 8}, k128[] = {8, 4, 4}, k256[] = {8, 8, 4}, k512[] = {8, 8, 8},
                               k1024[] = {8, 4, 8, 4}, k2048[] = {8, 4, 8, 8}, k4096[] = {8, 8, 8, 8};
  switch (n) {
    case 64: return k64;
    case 128: return k128;
    case 256: return k256;
    case 512: return k512;
    case 1024: return k1024;
    case 2048: return k2048;
    case 4096: return k4096;
    default: return {};
  }
}

Points split_by_chain(const Points& x, std::span<const std::size_t> chain, Pass pass) {
  if (chain.size() <= 1) return direct(x, pass);
  return split_in_time(x, {chain[0], Twiddles::Full}, pass,
                       [&](const Points& part, Pass p) { return split_by_chain(part, chain.subspan(1), p); });
}

// A power of two from 32 up (16 in single precision) as the sub-transform of
// a split by a prime splits into 4 transforms of a quarter, each split the
// same way down to 16 points or fewer (8 in single precision), with full
// twiddle products.
Points nested_c2c(const Points& x, Pass pass) {
  const std::size_t n = x.size();
  if (n < (pass.single ? 16u : 32u) || (n & (n - 1)) != 0) return ordered_c2c(x, pass);
  return split_in_time(x, {4, Twiddles::Full}, pass, nested_c2c);
}

// Single precision splits 16 and 32 points into 4 and 8 transforms, with
// full twiddle products but in the first column, and 64 as a nested power
// of two; empty for other sizes.
Points single_power_of_two(const Points& x, Pass pass) {
  switch (x.size()) {
    case 16: return split_in_time(x, {4, Twiddles::FullButFirstColumn}, pass, direct);
    case 32: return split_in_time(x, {8, Twiddles::FullButFirstColumn}, pass, direct);
    case 64: return nested_c2c(x, pass);
    default: return Points(0);
  }
}

Points ordered_c2c(const Points& x, Pass pass) {
  if (x.size() == 15) return prime_factor_split(x, 3, 5, pass);
  if (pass.single && (x.size() == 16 || x.size() == 32 || x.size() == 64)) return single_power_of_two(x, pass);
  if (const std::span<const std::size_t> chain = power_of_two_chain(x.size()); !chain.empty())
    return split_by_chain(x, chain, pass);
  if (const TimeSplit split = time_split_of(x.size()); split.r) return split_in_time(x, split, pass, nested_c2c);
  return direct(x, pass);
}

// A real signal (zero imaginary parts) transformed as ordered_c2c does, but
// every split's sub-transforms are real ones, and each split computes its
// columns up to the middle only: a coefficient from a column past it is the
// conjugate of its mirror.
Points ordered_real(const Points& x, Pass pass) {
  const std::size_t n = x.size();
  const TimeSplit split = time_split_of(n);
  // A real signal of 16 points is summed point by point in either precision.
  if (n == 16) return direct(x, pass);
  if (n == 15 || !split.r) return ordered_c2c(x, pass);
  Points y = split_in_time(x, split, pass, ordered_real);
  const std::size_t m = n / split.r;
  for (std::size_t k = 0; k < n; ++k)
    if (k % m > m / 2) {
      y.re[k] = y.re[n - k];
      y.im[k] = -y.im[n - k];
    }
  return y;
}

// Real transforms of these sizes go through a complex one of half the size.
bool packs_real_pairs(std::size_t n) { return n > 16 && n % 2 == 0 && n != 32; }

}  // namespace

bool holds_nonfinite(const double* re, const double* im, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(re[i]) || (im && !std::isfinite(im[i]))) return true;
  return false;
}

void nonfinite_c2c(std::vector<double>& re, std::vector<double>& im, bool inverse, bool single) {
  Points x(0);
  x.re = std::move(re);
  x.im = std::move(im);
  Points y = ordered_c2c(x, Pass::of(inverse, single));
  re = std::move(y.re);
  im = std::move(y.im);
}

void nonfinite_r2c(const double* x, std::size_t n, std::size_t f, bool single, double* ore, double* oim) {
  const std::size_t half = n / 2;
  Points coef(half + 1);
  if (!packs_real_pairs(n)) {
    Points p(n);
    for (std::size_t j = 0; j < n; ++j) p.re[j] = x[j];
    const Points y = ordered_real(p, Pass::of(false, single));
    for (std::size_t k = 0; k <= half; ++k) coef.re[k] = y.re[k], coef.im[k] = y.im[k];
    // The first coefficient of a real signal (and the middle one of an even
    // count) is real.
    coef.im[0] = 0.0;
    if (n % 2 == 0) coef.im[half] = 0.0;
  } else {
    Points p(half);
    for (std::size_t j = 0; j < half; ++j) p.re[j] = x[2 * j], p.im[j] = x[2 * j + 1];
    const Points z = ordered_c2c(p, Pass::of(false, single));
    coef.re[0] = z.re[0] + z.im[0];
    coef.re[half] = z.re[0] - z.im[0];
    for (std::size_t k = 1; k < half; ++k) {
      const double ar = z.re[k], ai = z.im[k], br = z.re[half - k], bi = z.im[half - k];
      if (2 * k == half) {
        coef.re[k] = ar;
        coef.im[k] = -ai;
        continue;
      }
      // Even part (a + conj b) / 2, odd part (a - conj b) / 2i turned by the twiddle.
      double gr = (ai + bi) / 2, gi = -(ar - br) / 2;
      rotate(gr, gi, twiddle(k, n, -1.0));
      coef.re[k] = (ar + br) / 2 + gr;
      coef.im[k] = (ai - bi) / 2 + gi;
    }
  }
  for (std::size_t k = 0; k < f; ++k) {
    const bool mirrored = k > half;
    ore[k] = mirrored ? coef.re[n - k] : coef.re[k];
    oim[k] = mirrored ? -coef.im[n - k] : coef.im[k];
  }
}

void nonfinite_c2r(const double* re, const double* im, std::size_t m, std::size_t n, bool single, double* out) {
  const std::size_t half = n / 2, used = m < half + 1 ? m : half + 1;
  // The coefficients 0..n/2, zero past the given ones; the imaginary parts of
  // the first and (for even n) the middle one are not read.
  Points coef(half + 1);
  for (std::size_t k = 0; k < used; ++k) {
    coef.re[k] = re[k];
    coef.im[k] = k == 0 || 2 * k == n ? 0.0 : im[k];
  }
  if (!packs_real_pairs(n)) {
    Points full(n);
    for (std::size_t t = 0; t < n; ++t) {
      const bool mirrored = t > half;
      full.re[t] = mirrored ? coef.re[n - t] : coef.re[t];
      full.im[t] = mirrored ? -coef.im[n - t] : coef.im[t];
    }
    const Points y = ordered_c2c(full, Pass::of(true, single));
    for (std::size_t t = 0; t < n; ++t) out[t] = y.re[t];
    return;
  }
  Points z(half);
  z.re[0] = coef.re[0] + coef.re[half];
  z.im[0] = coef.re[0] - coef.re[half];
  for (std::size_t k = 1; k < half; ++k) {
    const double ar = coef.re[k], ai = coef.im[k], br = coef.re[half - k], bi = coef.im[half - k];
    if (2 * k == half) {
      z.re[k] = 2 * ar;
      z.im[k] = -2 * ai;
      continue;
    }
    // a + conj b, and i times (a - conj b) turned by the twiddle.
    double gr = ar - br, gi = ai + bi;
    rotate(gr, gi, twiddle(k, n, 1.0));
    z.re[k] = (ar + br) - gi;
    z.im[k] = (ai - bi) + gr;
  }
  const Points y = ordered_c2c(z, Pass::of(true, single));
  for (std::size_t j = 0; j < half; ++j) {
    out[2 * j] = y.re[j];
    out[2 * j + 1] = y.im[j];
  }
}

}  // namespace ondrel::cpu
