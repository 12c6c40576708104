// The 512-bit vector-maths loops (built with AVX-512F; entered only when the
// processor has it). Only the float32 functions whose 512-bit routine gives
// the same bits as the 256-bit one for every input live here (each was
// compared over all 2^32 float32 inputs): the exponential; log1p; tanh, our own
// (vecmath_tanhf.hpp, the same operations at both widths); and the
// power, whose pairs were compared over 3.2e8 random ones (raw bit patterns
// and moderate bases with exponents up to 100). Keep this file free of inline
// library templates, as vecmath_avx2.cpp.
#include "vecmath_sleef.hpp"
#include "vecmath_tanhf.hpp"

#if defined(ONDREL_HAVE_SLEEF) && defined(__x86_64__) && defined(__AVX512F__)
#include <sleef.h>

namespace ondrel::platform::vecmath {
namespace {

__m512 load16(const float* p) { return _mm512_loadu_ps(p); }
void store16(float* p, __m512 v) { _mm512_storeu_ps(p, v); }

template <auto F>
void f32(float* y, const float* x, int n) { map_padded<__m512, float, 16, load16, store16, F>(y, x, n); }

// The vector operations of tanhf_vec over 16 floats (AVX-512F alone: the
// bitwise operations go through the integer forms).
struct Ops16 {
  using V = __m512;
  using M = __mmask16;
  static V set(float v) { return _mm512_set1_ps(v); }
  static V add(V a, V b) { return _mm512_add_ps(a, b); }
  static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
  static V div(V a, V b) { return _mm512_div_ps(a, b); }
  static V fma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
  static V min_keep_nan(V c, V v) { return _mm512_min_ps(c, v); }  // the second operand when either is NaN
  static V max_keep_nan(V c, V v) { return _mm512_max_ps(c, v); }  // the second operand when either is NaN
  static __m512i bits(V v) { return _mm512_castps_si512(v); }
  static V abs(V v) { return _mm512_castsi512_ps(_mm512_and_si512(bits(v), _mm512_set1_epi32(0x7fffffff))); }
  static V sign(V v) {
    return _mm512_castsi512_ps(_mm512_and_si512(bits(v), _mm512_set1_epi32(static_cast<int>(0x80000000u))));
  }
  static V or_bits(V a, V b) { return _mm512_castsi512_ps(_mm512_or_si512(bits(a), bits(b))); }
  static M less(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
  static V select(M m, V t, V f) { return _mm512_mask_blend_ps(m, f, t); }
  static V pow2(V kf) {
    const __m512i k = _mm512_add_epi32(_mm512_cvtps_epi32(kf), _mm512_set1_epi32(127));
    return _mm512_castsi512_ps(_mm512_slli_epi32(k, 23));
  }
};

__m512 tanh16(__m512 x) { return tanhf_vec<Ops16>(x); }

}  // namespace

void pow_f32_avx512(float* z, const float* y, const float* x, int n) {
  map2_padded<__m512, float, 16, load16, store16, Sleef_powf16_u10avx512f>(z, x, y, n);
}

bool map_f32_avx512(Fn fn, float* y, const float* x, int n) {
  switch (fn) {
    case Fn::Exp: f32<Sleef_expf16_u10avx512f>(y, x, n); return true;
    case Fn::Log1p: f32<Sleef_log1pf16_u10avx512f>(y, x, n); return true;
    case Fn::Tanh: tanhf_map<Ops16, 16, 2, load16, store16, tanh16>(y, x, n); return true;
    default: return false;
  }
}

}  // namespace ondrel::platform::vecmath

#else

namespace ondrel::platform::vecmath {
bool map_f32_avx512(Fn, float*, const float*, int) { return false; }
void pow_f32_avx512(float*, const float*, const float*, int) {}
}  // namespace ondrel::platform::vecmath

#endif
