// The row kernel of layer normalisation (group normalisation's too,
// group_norm.hpp): each row of `x` (rows × d)
// centred on its mean and scaled by 1/sqrt(biased variance + eps), then
// · w[col] and + b[col] where given. The sums run in float64 in eight
// interleaved accumulators combined in a fixed order, and every output lane
// sees the same operations at any vector width, so the results do not depend
// on the processor's width or on how rows are shared over the pool.
//
// Rows holding inf or NaN, or squares past the type's range, get the answers
// upstream torch gives them, which depend on its moments kernel's block of
// `lanes` elements (8 for float32, 4 for float64, 16 for half types there):
//  - any inf or NaN: rstd and every output NaN; the mean NaN too, except that
//    a single ±inf as the last element of the last whole block is the mean;
//  - two elements further apart than the type's range: all NaN;
//  - an element whose square overflows, in a row of at most `lanes` elements
//    or a whole number of blocks: rstd and every output NaN.
#pragma once
#include <cstddef>

namespace ondrel::cpu {

void normalise_rows(const float* x, std::size_t rows, std::size_t d, double eps, const float* w, const float* b,
                    float* y, float* mean, float* rstd, std::size_t lanes);
void normalise_rows(const double* x, std::size_t rows, std::size_t d, double eps, const double* w, const double* b,
                    double* y, double* mean, double* rstd, std::size_t lanes);

}  // namespace ondrel::cpu
