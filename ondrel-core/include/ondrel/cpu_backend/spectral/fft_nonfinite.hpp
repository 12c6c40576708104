// Transforms of rows that hold an infinity or a NaN. Fed to the fast kernels
// of fft.cpp such a row would spread NaN into every coefficient (their
// chirps and twiddle products multiply every point by components that are
// zero in exact arithmetic), and which coefficients stay finite would follow
// the kernel's order of operations. These rows follow one rule instead, the
// same on every machine and at every size and precision:
//
//   each real and imaginary part of a coefficient is the sum of the terms of
//   the DFT, point by point, with the twiddles' components taken exactly: a
//   term whose twiddle component is exactly 0 (the quarter turns) is left
//   out, every other one of an infinite or NaN point is that infinity with
//   the sign of the component, or NaN.
//
// So a coefficient is NaN when a NaN point reaches it or infinities of both
// signs do, +-inf when infinities of one sign do, and otherwise the DFT of
// the finite points (computed by the fast kernels with the non-finite points
// set to 0). A Hermitian signal is first completed as the fast kernels
// complete it; the imaginary parts of its first coefficient (and its middle
// one for an even size) are not read. A row whose non-finite values times
// its length exceed kNonfiniteTermBudget is all NaN.
// The rows are unscaled and in float64, as the fast kernels' are.
#pragma once
#include <cstddef>
#include <vector>

namespace ondrel::cpu {

// The most terms of non-finite points a row is summed with (a full row of
// 4096 non-finite points).
inline constexpr std::size_t kNonfiniteTermBudget = std::size_t{1} << 24;

// Whether any of the n points (re, and im when given) is an infinity or a NaN.
bool holds_nonfinite(const double* re, const double* im, std::size_t n);

// Complex-to-complex DFT of one row in place.
void nonfinite_c2c(std::vector<double>& re, std::vector<double>& im, bool inverse);

// The first f coefficients (f <= n) of the forward DFT of n real points.
void nonfinite_r2c(const double* x, std::size_t n, std::size_t f, double* ore, double* oim);

// The n real points of the inverse DFT of a Hermitian signal given by its
// first m coefficients (the first min(m, n/2 + 1) used, the rest mirrored).
void nonfinite_c2r(const double* re, const double* im, std::size_t m, std::size_t n, double* out);

}  // namespace ondrel::cpu
