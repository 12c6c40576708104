// QR decomposition by Householder reflections in double, one matrix after
// another in a fixed order (results do not depend on the thread count).
#pragma once
#include <cstddef>

namespace ondrel::cpu {

// Factors `batch` row-major m x n matrices of `a` (k = min(m, n); c = k for
// the reduced form, m for the complete one): writes each c x n R into `r`
// and, unless `q` is null, each m x c Q into `q` (both zeroed by the caller).
void qr_householder(const double* a, std::size_t batch, std::size_t m, std::size_t n, std::size_t c, double* r,
                    double* q);

}  // namespace ondrel::cpu
