// The platform BLAS general matrix products and matrix-vector products, in the reference Fortran
// interface: column-major storage, every argument passed by address, the
// transpose flags as single characters ('N' or 'T').
//
// Served by the system's BLAS library, a build that may be called from
// several threads at once. The reference interface rejects degenerate sizes
// (a leading dimension below 1), so callers never pass m * n == 0 and fill
// the result themselves when k == 0.
#pragma once

namespace ondrel::platform {

// Makes every product run on its calling thread alone, with no threads of the
// library's own: the engine splits large products itself, so results never
// depend on a thread count. Call before the first product; cheap afterwards.
void blas_on_calling_thread();

}  // namespace ondrel::platform

extern "C" {

void sgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const float* alpha, const float* a, const int* lda, const float* b, const int* ldb,
            const float* beta, float* c, const int* ldc);

void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
            const double* beta, double* c, const int* ldc);

// y = alpha * op(A) x + beta * y for the m x n column-major A (op: 'N' or 'T').
void sgemv_(const char* trans, const int* m, const int* n, const float* alpha, const float* a, const int* lda,
            const float* x, const int* incx, const float* beta, float* y, const int* incy);

void dgemv_(const char* trans, const int* m, const int* n, const double* alpha, const double* a, const int* lda,
            const double* x, const int* incx, const double* beta, double* y, const int* incy);

}  // extern "C"
