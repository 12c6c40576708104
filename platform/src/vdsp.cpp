#include "platform/vdsp.hpp"

#include "platform/cpu_features.hpp"

// GCC's default cost model at -O2 vectorises only loops whose trip count is
// known; these loops have any count, so ask for the full vectoriser.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#endif

namespace {

// Unit strides are the case the engine uses: a plain loop over restrict
// pointers, which the compiler turns into vector additions; on x86 a second
// copy built for AVX2 runs at the AVX2 level, cpu_level() (the same additions,
// at 32 bytes a vector).
template <class T>
inline __attribute__((always_inline)) void add_loop(const T* __restrict a, const T* __restrict b, T* __restrict c,
                                                    vDSP_Length n) {
  for (vDSP_Length i = 0; i < n; ++i) c[i] = a[i] + b[i];
}

#if defined(__x86_64__)
template <class T>
__attribute__((target("avx2"))) void add_wide(const T* a, const T* b, T* c, vDSP_Length n) {
  add_loop(a, b, c, n);
}
#endif

template <class T>
void add_unit(const T* a, const T* b, T* c, vDSP_Length n) {
#if defined(__x86_64__)
  static const bool wide = ondrel::platform::cpu_level() >= ondrel::platform::CpuLevel::avx2;
  if (wide) return add_wide(a, b, c, n);
#endif
  add_loop(a, b, c, n);
}

template <class T>
void add_strided(const T* a, vDSP_Stride ia, const T* b, vDSP_Stride ib, T* c, vDSP_Stride ic,
                 vDSP_Length n) {
  for (vDSP_Length i = 0; i < n; ++i) {
    const long k = static_cast<long>(i);
    c[k * ic] = a[k * ia] + b[k * ib];
  }
}

}  // namespace

extern "C" {

void vDSP_vadd(const float* A, vDSP_Stride IA, const float* B, vDSP_Stride IB, float* C,
               vDSP_Stride IC, vDSP_Length N) {
  if (IA == 1 && IB == 1 && IC == 1)
    add_unit(A, B, C, N);
  else
    add_strided(A, IA, B, IB, C, IC, N);
}

void vDSP_vaddD(const double* A, vDSP_Stride IA, const double* B, vDSP_Stride IB, double* C,
                vDSP_Stride IC, vDSP_Length N) {
  if (IA == 1 && IB == 1 && IC == 1)
    add_unit(A, B, C, N);
  else
    add_strided(A, IA, B, IB, C, IC, N);
}

}  // extern "C"
