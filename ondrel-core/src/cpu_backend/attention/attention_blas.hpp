// The BLAS product, vector exponential and scratch buffers the attention row
// kernels share.
// They run inside pool tasks, so the product stays on the calling thread.
#pragma once
#include <cstddef>
#include <vector>

#include "ondrel/cpu_backend/support/host_routines.hpp"

namespace ondrel::attention {

// Column-major product c = a * b + beta * c, as the BLAS names it.
inline void gemm(char ta, char tb, int m, int n, int k, const float* a, int lda, const float* b, int ldb, float beta,
                 float* c, int ldc) {
  ondrel::cpu::blas_gemm(ta, tb, m, n, k, 1.0f, a, lda, b, ldb, beta, c, ldc);
}
inline void gemm(char ta, char tb, int m, int n, int k, const double* a, int lda, const double* b, int ldb,
                 double beta, double* c, int ldc) {
  ondrel::cpu::blas_gemm(ta, tb, m, n, k, 1.0, a, lda, b, ldb, beta, c, ldc);
}

// exp of p[0..n) in place.
inline void vec_exp(float* p, int n) { ondrel::cpu::vec_exp(p, p, static_cast<std::size_t>(n)); }
inline void vec_exp(double* p, int n) { ondrel::cpu::vec_exp(p, p, static_cast<std::size_t>(n)); }

// A scratch buffer of at least n elements, kept by the thread for its next
// blocks (a fresh buffer of this size would be mapped and faulted in anew on
// every block). Larger blocks (very long key sequences) take a buffer of
// their own.
inline constexpr std::size_t kKeptScratch = std::size_t{1} << 18;
template <class F>
inline F* scratch(std::size_t n) {
  thread_local std::vector<F> buf;
  if (buf.size() < n) {
    buf.clear();
    buf.shrink_to_fit();
    buf.resize(n);
  }
  return buf.data();
}

}  // namespace ondrel::attention
