// The platform's host routines as the engine offers them to the layers above
// (which never include platform/ themselves): element-wise vector maths over
// contiguous buffers, the column-major BLAS product on the calling thread and
// the instruction-set level the kernels run at. Each is the platform routine itself,
// so its results are the same bits as a direct call.
#pragma once
#include <cstddef>

namespace ondrel::cpu {

// y[i] = f(x[i]) for i below n; y and x may be the same buffer. Every
// element of a call goes through the same routine, however long the run.
void vec_exp(float* y, const float* x, std::size_t n);
void vec_exp(double* y, const double* x, std::size_t n);
void vec_log(float* y, const float* x, std::size_t n);
void vec_log(double* y, const double* x, std::size_t n);
void vec_log1p(float* y, const float* x, std::size_t n);
void vec_log1p(double* y, const double* x, std::size_t n);
void vec_sin(float* y, const float* x, std::size_t n);
void vec_sin(double* y, const double* x, std::size_t n);
void vec_cos(float* y, const float* x, std::size_t n);
void vec_cos(double* y, const double* x, std::size_t n);
void vec_tanh(float* y, const float* x, std::size_t n);
void vec_tanh(double* y, const double* x, std::size_t n);
void vec_sqrt(float* y, const float* x, std::size_t n);
void vec_sqrt(double* y, const double* x, std::size_t n);
// z[i] = base[i] raised to exponent[i] (exponents first, as the platform's routine).
void vec_pow(float* z, const float* exponent, const float* base, std::size_t n);
void vec_pow(double* z, const double* exponent, const double* base, std::size_t n);

// Makes the BLAS run every product on its calling thread alone (the engine
// splits large products itself). Cheap after the first call.
void blas_on_calling_thread();

// Column-major c = alpha * op(a) * op(b) + beta * c, op given as 'N' or 'T',
// on the calling thread. The sizes and leading dimensions follow the BLAS
// rules (leading dimensions at least 1; callers never pass m * n == 0).
void blas_gemm(char ta, char tb, int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
               float beta, float* c, int ldc);
void blas_gemm(char ta, char tb, int m, int n, int k, double alpha, const double* a, int lda, const double* b,
               int ldb, double beta, double* c, int ldc);

// True when the kernels may use hardware half-precision conversion
// instructions (arm64; x86 from the AVX2 level).
bool has_f16_conversion();

// The instruction-set level the kernels chosen by processor features run at:
// on x86-64 0 (baseline SSE2), 1 (AVX2, FMA, F16C) or 2 (AVX-512 F, CD, BW,
// DQ, VL); 0 on arm64, whose one level is Advanced SIMD. The processor's
// highest, lowered by ONDREL_CPU_LEVEL (avx512, avx2, baseline; neon on
// arm64), read once. vector_width.hpp gives it its names.
unsigned instruction_level();

// The level's name ("avx512", "avx2", "baseline"; "neon" on arm64).
const char* instruction_level_name();

// x86: AVX-512's byte dot products (VNNI) run (the AVX-512 level is in use
// and the processor has them).
bool has_avx512_vnni();

}  // namespace ondrel::cpu
