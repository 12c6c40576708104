// Discrete Fourier transforms of rows of float64 points: iterative radix-2
// for powers of two, Bluestein's chirp-z transform (through three power-of-two
// transforms) otherwise. Rows are consecutive runs of a row-major buffer.
#pragma once
#include <cstddef>
#include <vector>

namespace ondrel::cpu {

// Unscaled DFT of one signal in place (forward: e^(-2 pi i jk/n)).
void dft_in_place(std::vector<double>& re, std::vector<double>& im, bool inverse);

// A row holding an infinity or a NaN is transformed by the rule of
// fft_nonfinite.hpp, the same on every machine.

// Complex-to-complex: each of the re.size() / n rows of n points, scaled by
// `factor`, into ore/oim (sized like re/im).
void dft_rows_c2c(const std::vector<double>& re, const std::vector<double>& im, std::size_t n, bool inverse,
                  double factor, std::vector<double>& ore, std::vector<double>& oim);

// Real-to-complex: `rows` rows of n real points; the first f coefficients of
// each row, scaled by `factor`, into ore/oim (rows * f, zero when n is 0).
void dft_rows_r2c(const std::vector<double>& values, std::size_t rows, std::size_t n, std::size_t f, double factor,
                  std::vector<double>& ore, std::vector<double>& oim);

// Complex-to-real: `rows` rows of m coefficients of a Hermitian signal of n
// points (the first min(m, n/2 + 1) are used, the rest mirrored); the real
// signal scaled by `factor` into out (rows * n).
void dft_rows_c2r(const std::vector<double>& re, const std::vector<double>& im, std::size_t rows, std::size_t m,
                  std::size_t n, double factor, std::vector<double>& out);

}  // namespace ondrel::cpu
