// QR decomposition by Householder reflections.
#include "ondrel/cpu_backend/products/qr.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace ondrel::cpu {
namespace {

double qr_sign_of(double a) {
  if (std::isnan(a)) return a;
  return std::signbit(a) ? -1.0 : 1.0;
}

// The binary exponent of the largest entry of column j from row j down (0
// for a zero column, or one holding an infinity or NaN, which is left as it is).
int column_exponent(const std::vector<double>& w, std::size_t m, std::size_t n, std::size_t j) {
  double big = 0.0;
  for (std::size_t i = j; i < m; ++i) big = std::max(big, std::fabs(w[i * n + j]));
  return big > 0.0 && std::isfinite(big) ? std::ilogb(big) : 0;
}

// Factors one m x n matrix (row-major in w, overwritten); writes its c x n
// R and, unless q is null, its m x c Q.
void qr_factor(std::vector<double>& w, std::size_t m, std::size_t n, std::size_t c, double* r, double* q) {
  const std::size_t k = std::min(m, n);
  std::vector<double> tau(k, 0.0), v(m * k, 0.0);
  for (std::size_t j = 0; j < k; ++j) {
    if (j + 1 < m) {
      // The column is scaled by a power of two near its largest entry (an
      // exact scaling): the squares of entries near the ends of double's
      // range neither underflow nor overflow, and the reflection, whose
      // vector and factor do not depend on the column's scale, is the same.
      const int e = column_exponent(w, m, n, j);
      const double alpha = std::ldexp(w[j * n + j], -e);
      double s = 0.0;
      for (std::size_t i = j + 1; i < m; ++i) {
        const double x = std::ldexp(w[i * n + j], -e);
        s += x * x;
      }
      if (s == 0.0) {
        tau[j] = 0.0;
      } else {
        const double beta = -qr_sign_of(alpha) * std::hypot(alpha, std::sqrt(s));
        const double inv = 1.0 / (alpha - beta);
        for (std::size_t i = j + 1; i < m; ++i) w[i * n + j] = std::ldexp(w[i * n + j], -e) * inv;
        w[j * n + j] = std::ldexp(beta, e);
        tau[j] = (beta - alpha) / beta;
      }
    } else {
      tau[j] = 0.0;
    }
    v[j * k + j] = 1.0;
    for (std::size_t i = j + 1; i < m; ++i) v[i * k + j] = w[i * n + j];
    if (tau[j] != 0.0)
      for (std::size_t l = j + 1; l < n; ++l) {
        double d = w[j * n + l];
        for (std::size_t i = j + 1; i < m; ++i) d += v[i * k + j] * w[i * n + l];
        const double t = tau[j] * d;
        w[j * n + l] -= t;
        for (std::size_t i = j + 1; i < m; ++i) w[i * n + l] -= t * v[i * k + j];
      }
  }
  for (std::size_t i = 0; i < c; ++i)
    for (std::size_t l = 0; l < n; ++l) r[i * n + l] = (l >= i && i < m) ? w[i * n + l] : 0.0;
  if (!q) return;
  // Q is formed from the last reflection back: H_j applied to the columns
  // right of j (already formed), then column j written as H_j e_j, that is
  // 1 - tau on the diagonal and -tau v below it (a reflection of factor zero
  // leaves a negative zero there, as upstream's does).
  for (std::size_t i = k; i < c && i < m; ++i) q[i * c + i] = 1.0;
  for (std::size_t j = k; j-- > 0;) {
    if (tau[j] != 0.0)
      for (std::size_t l = j + 1; l < c; ++l) {
        double e = 0.0;
        for (std::size_t i = j; i < m; ++i) e += v[i * k + j] * q[i * c + l];
        const double t = tau[j] * e;
        for (std::size_t i = j; i < m; ++i) q[i * c + l] -= t * v[i * k + j];
      }
    q[j * c + j] = 1.0 - tau[j];
    for (std::size_t i = j + 1; i < m; ++i) q[i * c + j] = -tau[j] * v[i * k + j];
  }
}

}  // namespace

void qr_householder(const double* a, std::size_t batch, std::size_t m, std::size_t n, std::size_t c, double* r,
                    double* q) {
  std::vector<double> w(m * n);
  for (std::size_t b = 0; b < batch; ++b) {
    std::copy(a + b * m * n, a + (b + 1) * m * n, w.begin());
    qr_factor(w, m, n, c, r + b * c * n, q ? q + b * m * c : nullptr);
  }
}

}  // namespace ondrel::cpu
