// The 256-bit vector-maths loops (built with AVX2 and FMA enabled; entered
// only when the processor has both). Keep this file free of inline library
// templates: their copies here would use instructions other callers may lack.
#include "vecmath_sleef.hpp"
#include "vecmath_tanhf.hpp"

#if defined(ONDREL_HAVE_SLEEF) && defined(__x86_64__) && defined(__AVX2__) && defined(__FMA__)
#include <sleef.h>

namespace ondrel::platform::vecmath {
namespace {

__m256 load8(const float* p) { return _mm256_loadu_ps(p); }
void store8(float* p, __m256 v) { _mm256_storeu_ps(p, v); }
__m256d load4(const double* p) { return _mm256_loadu_pd(p); }
void store4(double* p, __m256d v) { _mm256_storeu_pd(p, v); }

template <auto F>
void f32(float* y, const float* x, int n) { map_padded<__m256, float, 8, load8, store8, F>(y, x, n); }

// The vector operations of tanhf_vec over 8 floats.
struct Ops8 {
  using V = __m256;
  static V set(float v) { return _mm256_set1_ps(v); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V div(V a, V b) { return _mm256_div_ps(a, b); }
  static V fma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  static V min_keep_nan(V c, V v) { return _mm256_min_ps(c, v); }  // the second operand when either is NaN
  static V max_keep_nan(V c, V v) { return _mm256_max_ps(c, v); }  // the second operand when either is NaN
  static V abs(V v) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v); }
  static V sign(V v) { return _mm256_and_ps(_mm256_set1_ps(-0.0f), v); }
  static V or_bits(V a, V b) { return _mm256_or_ps(a, b); }
  static V less(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
  static V select(V m, V t, V f) { return _mm256_blendv_ps(f, t, m); }
  static V pow2(V kf) {
    const __m256i k = _mm256_add_epi32(_mm256_cvtps_epi32(kf), _mm256_set1_epi32(127));
    return _mm256_castsi256_ps(_mm256_slli_epi32(k, 23));
  }
};

__m256 tanh8(__m256 x) { return tanhf_vec<Ops8>(x); }
template <auto F>
void f64(double* y, const double* x, int n) { map_padded<__m256d, double, 4, load4, store4, F>(y, x, n); }

}  // namespace

void pow_f32_avx2(float* z, const float* y, const float* x, int n) {
  map2_padded<__m256, float, 8, load8, store8, Sleef_powf8_u10avx2>(z, x, y, n);
}

void pow_f64_avx2(double* z, const double* y, const double* x, int n) {
  map2_padded<__m256d, double, 4, load4, store4, Sleef_powd4_u10avx2>(z, x, y, n);
}

void map_f32_avx2(Fn fn, float* y, const float* x, int n) {
  switch (fn) {
    case Fn::Exp: return f32<Sleef_expf8_u10avx2>(y, x, n);
    case Fn::Log: return f32<Sleef_logf8_u10avx2>(y, x, n);
    case Fn::Log1p: return f32<Sleef_log1pf8_u10avx2>(y, x, n);
    case Fn::Sin: return f32<Sleef_sinf8_u10avx2>(y, x, n);
    case Fn::Cos: return f32<Sleef_cosf8_u10avx2>(y, x, n);
    case Fn::Tanh: return tanhf_map<Ops8, 8, 2, load8, store8, tanh8>(y, x, n);
  }
}

void map_f64_avx2(Fn fn, double* y, const double* x, int n) {
  switch (fn) {
    case Fn::Exp: return f64<Sleef_expd4_u10avx2>(y, x, n);
    case Fn::Log: return f64<Sleef_logd4_u10avx2>(y, x, n);
    case Fn::Log1p: return f64<Sleef_log1pd4_u10avx2>(y, x, n);
    case Fn::Sin: return f64<Sleef_sind4_u10avx2>(y, x, n);
    case Fn::Cos: return f64<Sleef_cosd4_u10avx2>(y, x, n);
    case Fn::Tanh: return f64<Sleef_tanhd4_u10avx2>(y, x, n);
  }
}

}  // namespace ondrel::platform::vecmath

#else

namespace ondrel::platform::vecmath {
// Never entered: use_avx2() is false where this file is not built for AVX2.
void map_f32_avx2(Fn, float*, const float*, int) {}
void map_f64_avx2(Fn, double*, const double*, int) {}
void pow_f32_avx2(float*, const float*, const float*, int) {}
void pow_f64_avx2(double*, const double*, const double*, int) {}
}  // namespace ondrel::platform::vecmath

#endif
