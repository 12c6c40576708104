// Transforms of rows that hold an infinity or a NaN. The fast kernels of
// fft.cpp mix every point into every coefficient through complex products
// (Bluestein's chirps), so one infinity spreads NaN everywhere; these follow
// the order of products and sums of upstream's CPU transforms instead, so
// that each coefficient is the infinity (or NaN) its own sum produces:
//  - a term whose twiddle component is exactly 0 is left out, one exactly
//    +-1 is added or subtracted without a product;
//  - sizes up to 16 are summed point by point, but 9 (three transforms of 3
//    with twiddles between) and 15 (the twiddle-free 3 x 5 prime-factor
//    split); an odd size above splits in time by its smallest prime factor,
//    an even one by its largest with full complex twiddle products (32: 8
//    transforms of 4, exact twiddles left out; powers of two from 64 by
//    fixed chains of 8s, 4s and 2s, and one under a split by a prime into
//    4 transforms of a quarter); a prime size above 89 (47 in single precision) goes through a chirp,
//    all NaN then;
//  - single precision splits 16 and 32 points into 4 and 8 transforms
//    (full twiddle products but for the first column of the third residue
//    on), 64 into 4 x 4 x 4, and nests powers of two from 16;
//  - a real signal's splits take real sub-transforms and compute their
//    columns up to the middle only, the rest mirrored;
//  - a real signal of even size above 16 (but 32) is transformed as a complex
//    signal of half the size, its even points the real parts and its odd
//    points the imaginary parts, and separated after; a Hermitian signal of
//    such a size is packed the same way before its inverse.
// The rows are unscaled and in float64, as the fast kernels' are.
#pragma once
#include <cstddef>
#include <vector>

namespace ondrel::cpu {

// Rows longer than this are left to the fast kernels.
inline constexpr std::size_t kNonfiniteOrderedLimit = 4096;

// Whether any of the n points (re, and im when given) is an infinity or a NaN.
bool holds_nonfinite(const double* re, const double* im, std::size_t n);

// `single`: the transform's result is single precision, whose transforms
// take a chirp from a prime size above 47.

// Complex-to-complex DFT of one row in place.
void nonfinite_c2c(std::vector<double>& re, std::vector<double>& im, bool inverse, bool single);

// The first f coefficients (f <= n) of the forward DFT of n real points.
void nonfinite_r2c(const double* x, std::size_t n, std::size_t f, bool single, double* ore, double* oim);

// The n real points of the inverse DFT of a Hermitian signal given by its
// first m coefficients (the first min(m, n/2 + 1) used, the rest mirrored).
void nonfinite_c2r(const double* re, const double* im, std::size_t m, std::size_t n, bool single, double* out);

}  // namespace ondrel::cpu
