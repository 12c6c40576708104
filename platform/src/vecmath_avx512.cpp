// The 512-bit vector-maths loops (built with AVX-512F; entered only when the
// processor has it). Only the float32 functions whose 512-bit routine gives
// the same bits as the 256-bit one for every input live here (each was
// compared over all 2^32 float32 inputs): the exponential; log1p; tanh, our own
// (platform/tanhf_lanes.hpp, the same operations at every width); and the
// power, whose pairs were compared over 3.2e8 random ones (raw bit patterns
// and moderate bases with exponents up to 100). Keep this file free of inline
// library templates, as vecmath_avx2.cpp.
#include "vecmath_sleef.hpp"

#if defined(ONDREL_HAVE_SLEEF) && defined(__x86_64__) && defined(__AVX512F__)
#include <sleef.h>

#include "platform/tanhf_lanes.hpp"

namespace ondrel::platform::vecmath {
namespace {

__m512 load16(const float* p) { return _mm512_loadu_ps(p); }
void store16(float* p, __m512 v) { _mm512_storeu_ps(p, v); }

template <auto F>
void f32(float* y, const float* x, int n) { map_padded<__m512, float, 16, load16, store16, F>(y, x, n); }


}  // namespace

void pow_f32_avx512(float* z, const float* y, const float* x, int n) {
  map2_padded<__m512, float, 16, load16, store16, Sleef_powf16_u10avx512f>(z, x, y, n);
}

bool map_f32_avx512(Fn fn, float* y, const float* x, int n) {
  switch (fn) {
    case Fn::Exp: f32<Sleef_expf16_u10avx512f>(y, x, n); return true;
    case Fn::Log1p: f32<Sleef_log1pf16_u10avx512f>(y, x, n); return true;
    case Fn::Tanh: tanhf_lanes::run<8>(y, x, n); return true;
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
