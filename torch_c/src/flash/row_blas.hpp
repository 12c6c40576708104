// The BLAS product and vector exponential the attention row kernels share.
// They run inside pool tasks, so the product stays on the calling thread.
#pragma once
#include "platform/blas.hpp"
#include "platform/vecmath.hpp"

namespace torch_c::flash {

// Column-major product c = a * b + beta * c, as the BLAS names it.
inline void gemm(char ta, char tb, int m, int n, int k, const float* a, int lda, const float* b, int ldb, float beta,
                 float* c, int ldc) {
  const float one = 1;
  ondrel::platform::blas_on_calling_thread();
  sgemm_(&ta, &tb, &m, &n, &k, &one, a, &lda, b, &ldb, &beta, c, &ldc);
}
inline void gemm(char ta, char tb, int m, int n, int k, const double* a, int lda, const double* b, int ldb,
                 double beta, double* c, int ldc) {
  const double one = 1;
  ondrel::platform::blas_on_calling_thread();
  dgemm_(&ta, &tb, &m, &n, &k, &one, a, &lda, b, &ldb, &beta, c, &ldc);
}

// exp of p[0..n) in place.
inline void vec_exp(float* p, int n) { vvexpf(p, p, &n); }
inline void vec_exp(double* p, int n) { vvexp(p, p, &n); }

}  // namespace torch_c::flash
