// Signal windows (Hann, Kaiser) computed in double with every operation
// rounded to the result dtype, element by element from its own index.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ondrel::cpu {

// The rounding of a value to a result dtype, computed in double.
using WindowRounding = double (*)(double);

// out[i] = 0.5 - 0.5 cos(2 pi i / n) for i < length, n = length (periodic)
// or length - 1, each step rounded by `round`. length >= 2.
void hann_window_values(int64_t length, bool periodic, WindowRounding round, double* out);

// out[i] = i0(beta sqrt(1 - ((i - alpha) / alpha)^2)) / i0(beta), alpha =
// (n - 1) / 2 with n = length (+1 when periodic), each step rounded by
// `round`; `i0` is the modified Bessel function of order zero at the
// dtype's precision. length >= 2.
void kaiser_window_values(int64_t length, bool periodic, double beta, WindowRounding round, double (*i0)(double),
                          double* out);

}  // namespace ondrel::cpu
