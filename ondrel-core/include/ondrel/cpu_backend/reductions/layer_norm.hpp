// The row kernel of layer normalisation (group normalisation's too,
// group_norm.hpp): each row of `x` (rows × d)
// centred on its mean and scaled by 1/sqrt(biased variance + eps), then
// · w[col] and + b[col] where given. The sums run in float64 in eight
// interleaved accumulators combined in a fixed order, and every output lane
// sees the same operations at any vector width, so the results do not depend
// on the processor's width or on how rows are shared over the pool.
//
// Rows whose statistics may leave the type's range (an element past the
// square root of its largest value, an inf or a NaN) get the answers upstream
// torch gives them: its moments in the type's own arithmetic, in lanes over
// its blocks of `lanes` elements (8 for float32, 4 for float64, 16 for half
// types there, as two vectors of 8), decide. Where their mean is not finite,
// or their rstd NaN or 0 (squared deviations past the range), the row takes
// that mean and rstd; otherwise ours.
#pragma once
#include <cstddef>

namespace ondrel::cpu {

void normalise_rows(const float* x, std::size_t rows, std::size_t d, double eps, const float* w, const float* b,
                    float* y, float* mean, float* rstd, std::size_t lanes);
void normalise_rows(const double* x, std::size_t rows, std::size_t d, double eps, const double* w, const double* b,
                    double* y, double* mean, double* rstd, std::size_t lanes);

}  // namespace ondrel::cpu
