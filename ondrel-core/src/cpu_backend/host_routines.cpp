// The platform's host routines behind the engine's names (host_routines.hpp).
#include "ondrel/cpu_backend/support/host_routines.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

#include "ondrel/cpu_backend/unary/tanh_kernel.hpp"
#include "platform/blas.hpp"
#include "platform/cpu_features.hpp"
#include "platform/vecmath.hpp"

namespace ondrel::cpu {

namespace {

// The vector routines count in 32-bit signed integers: longer runs go in
// pieces, which changes nothing since every element is computed alone.
// `call(at, count)` runs the routine over [at, at + *count).
template <class Call>
void in_pieces(std::size_t n, Call call) {
  for (std::size_t at = 0; at < n;) {
    const int count = static_cast<int>(std::min<std::size_t>(n - at, INT_MAX));
    call(at, &count);
    at += static_cast<std::size_t>(count);
  }
}

template <class T>
void unary(void (*f)(T*, const T*, const int*), T* y, const T* x, std::size_t n) {
  in_pieces(n, [&](std::size_t at, const int* count) { f(y + at, x + at, count); });
}

}  // namespace

void vec_exp(float* y, const float* x, std::size_t n) { unary(vvexpf, y, x, n); }
void vec_exp(double* y, const double* x, std::size_t n) { unary(vvexp, y, x, n); }
void vec_log(float* y, const float* x, std::size_t n) { unary(vvlogf, y, x, n); }
void vec_log(double* y, const double* x, std::size_t n) { unary(vvlog, y, x, n); }
void vec_log1p(float* y, const float* x, std::size_t n) { unary(vvlog1pf, y, x, n); }
void vec_log1p(double* y, const double* x, std::size_t n) { unary(vvlog1p, y, x, n); }
void vec_sin(float* y, const float* x, std::size_t n) { unary(vvsinf, y, x, n); }
void vec_sin(double* y, const double* x, std::size_t n) { unary(vvsin, y, x, n); }
void vec_cos(float* y, const float* x, std::size_t n) { unary(vvcosf, y, x, n); }
void vec_cos(double* y, const double* x, std::size_t n) { unary(vvcos, y, x, n); }
// float32 tanh: the engine's own kernel, as the tanh operation runs it.
void vec_tanh(float* y, const float* x, std::size_t n) { cpu::tanh_f32_run(x, y, n); }
void vec_tanh(double* y, const double* x, std::size_t n) { unary(vvtanh, y, x, n); }
void vec_sqrt(float* y, const float* x, std::size_t n) { unary(vvsqrtf, y, x, n); }
void vec_sqrt(double* y, const double* x, std::size_t n) { unary(vvsqrt, y, x, n); }

namespace {

// The vector power may overflow inside where the power itself is finite
// (bases within a few units of the largest value): such elements are taken
// again by the scalar power, which overflows only where the result does.
template <class T>
void mend_pow_overflow(T* z, const T* exponent, const T* base, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (std::isinf(z[i]) && std::isfinite(base[i]) && std::isfinite(exponent[i]))
      z[i] = static_cast<T>(std::pow(static_cast<double>(base[i]), static_cast<double>(exponent[i])));
}

}  // namespace

void vec_pow(float* z, const float* exponent, const float* base, std::size_t n) {
  in_pieces(n, [&](std::size_t at, const int* count) { vvpowf(z + at, exponent + at, base + at, count); });
  mend_pow_overflow(z, exponent, base, n);
}
void vec_pow(double* z, const double* exponent, const double* base, std::size_t n) {
  in_pieces(n, [&](std::size_t at, const int* count) { vvpow(z + at, exponent + at, base + at, count); });
  mend_pow_overflow(z, exponent, base, n);
}

void blas_on_calling_thread() { platform::blas_on_calling_thread(); }

void blas_gemm(char ta, char tb, int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
               float beta, float* c, int ldc) {
  platform::blas_on_calling_thread();
  sgemm_(&ta, &tb, &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc);
}
void blas_gemm(char ta, char tb, int m, int n, int k, double alpha, const double* a, int lda, const double* b,
               int ldb, double beta, double* c, int ldc) {
  platform::blas_on_calling_thread();
  dgemm_(&ta, &tb, &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc);
}

bool has_f16_conversion() { return platform::has_f16_conversion(); }

unsigned instruction_level() { return static_cast<unsigned>(platform::cpu_level()); }

const char* instruction_level_name() { return platform::cpu_level_name(platform::cpu_level()); }

bool has_avx512_vnni() { return platform::has_avx512_vnni(); }

}  // namespace ondrel::cpu
