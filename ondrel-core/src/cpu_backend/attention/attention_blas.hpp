// The BLAS product, vector exponential and scratch buffers the attention row
// kernels share.
// They run inside pool tasks, so the product stays on the calling thread.
#pragma once
// The eight-lane helpers are always inlined into their callers; GCC still
// notes that their out-of-line calling convention would differ with AVX.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// Eight float32 lanes: two SSE or NEON registers, one AVX register in the
// copies compiled for AVX2. Each lane is an independent IEEE float, so both
// widths give the same bits.
typedef float F8 __attribute__((vector_size(32)));
typedef std::int32_t I8 __attribute__((vector_size(32)));

inline __attribute__((always_inline)) F8 load8(const float* p) {
  F8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline __attribute__((always_inline)) void store8(float* p, F8 v) { std::memcpy(p, &v, sizeof v); }
inline __attribute__((always_inline)) F8 splat8(float v) { return F8{v, v, v, v, v, v, v, v}; }
// Lane by lane, v where v > lane, else lane (a NaN v keeps the lane).
inline __attribute__((always_inline)) F8 larger8(F8 v, F8 lane) {
  const I8 gt = v > lane;
  return (F8)(((I8)v & gt) | ((I8)lane & ~gt));
}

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
