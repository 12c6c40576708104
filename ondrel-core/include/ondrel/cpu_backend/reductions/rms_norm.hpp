// RMS normalisation rows.
#pragma once
#include <cstddef>

namespace ondrel::cpu {

// RMS normalisation of each row of `x` (rows × d): x · 1/sqrt(mean(x²) + eps)
// in the row's own type, then · w[col] where given. The mean square sums in
// float64 over eight interleaved lanes (row_sum8.hpp); rows shared out over
// the pool, each computed alone. A sum of squares past the type's range
// (float32's for half types computed as float32, as upstream sums them)
// scales the row by 0.
void rms_normalise_rows(const float* x, std::size_t rows, std::size_t d, double eps, const float* w, float* y);
void rms_normalise_rows(const double* x, std::size_t rows, std::size_t d, double eps, const double* w, double* y);

}  // namespace ondrel::cpu
