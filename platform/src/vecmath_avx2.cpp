// The 256-bit vector-maths loops (built with AVX2 and FMA enabled; entered
// only when the processor has both). Keep this file free of inline library
// templates: their copies here would use instructions other callers may lack.
#include "vecmath_sleef.hpp"

#if defined(ONDREL_HAVE_SLEEF) && defined(__x86_64__) && defined(__AVX2__) && defined(__FMA__)
#include <sleef.h>

#include "platform/tanhf_lanes.hpp"

namespace ondrel::platform::vecmath {
namespace {

__m256 load8(const float* p) { return _mm256_loadu_ps(p); }
void store8(float* p, __m256 v) { _mm256_storeu_ps(p, v); }
__m256d load4(const double* p) { return _mm256_loadu_pd(p); }
void store4(double* p, __m256d v) { _mm256_storeu_pd(p, v); }

template <auto F>
void f32(float* y, const float* x, int n) { map_padded<__m256, float, 8, load8, store8, F>(y, x, n); }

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
    case Fn::Tanh: return tanhf_lanes::run<4>(y, x, n);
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
