// Signal windows: Hann and Kaiser.
#include "ondrel/cpu_backend/factories/signal_windows.hpp"

#include <cmath>

namespace ondrel::cpu {

// Each intermediate passes through r, so the order of operations affects the resulting bits.
// Periodic length 4 divides the circle by 4, giving about 0, 0.5, 1, 0.5.
void hann_window_values(int64_t length, bool periodic, WindowRounding r, double* out) {
  const double n = static_cast<double>(periodic ? length : length - 1);
  const double w = r(6.283185307179586 / n);
  for (int64_t i = 0; i < length; ++i) {
    double x = r(static_cast<double>(i));
    x = r(x * w);
    x = r(std::cos(x));
    x = r(x * -0.5);
    out[i] = r(x + 0.5);
  }
}

// A periodic window is computed as one point longer with the last point dropped: length 4 gives n
// = 5 and alpha = 2, so the peak falls at i = 2.
void kaiser_window_values(int64_t length, bool periodic, double beta, WindowRounding r, double (*i0)(double),
                          double* out) {
  const double n = static_cast<double>(length + (periodic ? 1 : 0));
  const double alpha = r((n - 1.0) / 2.0);
  const double rbeta = r(beta);
  const double d = i0(beta);
  for (int64_t i = 0; i < length; ++i) {
    const double a = r(static_cast<double>(i));
    const double b = r(a - alpha);
    const double c = r(b / alpha);
    const double e = r(c * c);
    const double f = r(1.0 - e);
    const double g = r(std::sqrt(f));
    const double h = r(rbeta * g);
    out[i] = r(i0(h) / d);
  }
}

}  // namespace ondrel::cpu
