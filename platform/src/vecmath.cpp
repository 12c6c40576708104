/*
 * Computes exp, log, log1p, sin, cos, tanh, square root and power over whole arrays, behind the C
 * functions at the end. Those pass their work to a map, power or root routine, which picks the
 * widest loops the processor level allows: AVX-512 for some float32 functions, then AVX2, then
 * 128-bit vectors, or the C library where SLEEF is not built in. log1p takes a detour that
 * recomputes the inputs its vector routine handles badly. The only state kept between calls is the
 * cached answer of the two level tests.
 */
#include "platform/vecmath.hpp"

#include <math.h>

#include <cmath>
#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

#include "platform/cpu_features.hpp"
#include "platform/tanhf_lanes.hpp"
#include "vecmath_sleef.hpp"

#if defined(ONDREL_HAVE_SLEEF) && (defined(__x86_64__) || defined(__aarch64__))
#include <sleef.h>
// Where this stays undefined, the #if further down reads it as 0 and picks the C library versions.
#define ONDREL_VECMATH_SIMD 1
#endif

namespace ondrel::platform::vecmath {

bool use_avx2() {
#if defined(ONDREL_HAVE_SLEEF) && defined(__x86_64__)
  static const bool has = cpu_level() >= CpuLevel::avx2;
  return has;
#else
  return false;
#endif
}

// Cached like use_avx2(). A processor at this level passes the AVX2 test too, so callers have to
// ask this one first or the 512-bit loops would never run.
bool use_avx512() {
#if defined(ONDREL_HAVE_SLEEF) && defined(__x86_64__)
  static const bool has = cpu_level() >= CpuLevel::avx512;
  return has;
#else
  return false;
#endif
}

}  // namespace ondrel::platform::vecmath

namespace {

namespace vm = ondrel::platform::vecmath;
using vm::Fn;

// Each element is read before its output is written, so y == x works.
template <class T, T (*F)(T)>
inline void map_n(T* y, const T* x, int n) {
  for (int i = 0; i < n; ++i) y[i] = F(x[i]);
}

// Square roots, correctly rounded on every path: four (two) at a time with
// the processor's vector square root, the rest one by one.
#if defined(__x86_64__) || defined(__aarch64__)
// The vector square roots of the architecture, with their lane counts.
#if defined(__x86_64__)
struct RootF {
  static constexpr int kLanes = 4;
  // The unaligned load and store let callers pass arrays of any alignment.
  static void run(float* y, const float* x) { _mm_storeu_ps(y, _mm_sqrt_ps(_mm_loadu_ps(x))); }
};
struct RootD {
  static constexpr int kLanes = 2;
  static void run(double* y, const double* x) { _mm_storeu_pd(y, _mm_sqrt_pd(_mm_loadu_pd(x))); }
};
#else
struct RootF {
  static constexpr int kLanes = 4;
  static void run(float* y, const float* x) { vst1q_f32(y, vsqrtq_f32(vld1q_f32(x))); }
};
struct RootD {
  static constexpr int kLanes = 2;
  static void run(double* y, const double* x) { vst1q_f64(y, vsqrtq_f64(vld1q_f64(x))); }
};
#endif
template <class R, class T>
void sqrt_lanes(T* y, const T* x, int n) {
  int i = 0;
  // The test on i + kLanes keeps a vector from reaching past the end. With n = 10 floats, vectors
  // start at 0 and 4, and elements 8 and 9 go through std::sqrt.
  for (; i + R::kLanes <= n; i += R::kLanes) R::run(y + i, x + i);
  for (; i < n; ++i) y[i] = std::sqrt(x[i]);
}
void sqrt_n(float* y, const float* x, int n) { sqrt_lanes<RootF>(y, x, n); }
void sqrt_n(double* y, const double* x, int n) { sqrt_lanes<RootD>(y, x, n); }
#else
template <class T>
void sqrt_n(T* y, const T* x, int n) {
  for (int i = 0; i < n; ++i) y[i] = std::sqrt(x[i]);
}
#endif

#if ONDREL_VECMATH_SIMD
// The 128-bit routines every processor of the architecture has.
#if defined(__x86_64__)
using F4 = __m128;
using D2 = __m128d;
// The intrinsics are wrapped in plain functions because map_padded takes its load and store as
// template arguments.
F4 load_f4(const float* p) { return _mm_loadu_ps(p); }
void store_f4(float* p, F4 v) { _mm_storeu_ps(p, v); }
D2 load_d2(const double* p) { return _mm_loadu_pd(p); }
void store_d2(double* p, D2 v) { _mm_storeu_pd(p, v); }
// Pastes the function's name into SLEEF's naming scheme: ONDREL_SLEEF_F4(exp) becomes
// Sleef_expf4_u10sse2, where u10 marks the variant with an error bound of 1.0 unit in the last
// place.
#define ONDREL_SLEEF_F4(name) Sleef_##name##f4_u10sse2
#define ONDREL_SLEEF_D2(name) Sleef_##name##d2_u10sse2
#else
using F4 = float32x4_t;
using D2 = float64x2_t;
F4 load_f4(const float* p) { return vld1q_f32(p); }
void store_f4(float* p, F4 v) { vst1q_f32(p, v); }
D2 load_d2(const double* p) { return vld1q_f64(p); }
void store_d2(double* p, D2 v) { vst1q_f64(p, v); }
#define ONDREL_SLEEF_F4(name) Sleef_##name##f4_u10advsimd
#define ONDREL_SLEEF_D2(name) Sleef_##name##d2_u10advsimd
#endif

template <auto F>
void f32(float* y, const float* x, int n) { vm::map_padded<F4, float, 4, load_f4, store_f4, F>(y, x, n); }
template <auto F>
void f64(double* y, const double* x, int n) { vm::map_padded<D2, double, 2, load_d2, store_d2, F>(y, x, n); }

// y holds the exponents and x the bases, so the two change places in the map2_padded call, which
// computes F(a, b) with the base first. The same order applies in pow_f64.
void pow_f32(float* z, const float* y, const float* x, int n) {
  if (vm::use_avx512()) return vm::pow_f32_avx512(z, y, x, n);
  if (vm::use_avx2()) return vm::pow_f32_avx2(z, y, x, n);
  vm::map2_padded<F4, float, 4, load_f4, store_f4, ONDREL_SLEEF_F4(pow)>(z, x, y, n);
}

void pow_f64(double* z, const double* y, const double* x, int n) {
  // There is no 512-bit float64 power, so the widest choice here is AVX2.
  if (vm::use_avx2()) return vm::pow_f64_avx2(z, y, x, n);
  vm::map2_padded<D2, double, 2, load_d2, store_d2, ONDREL_SLEEF_D2(pow)>(z, x, y, n);
}

void map_f32(Fn fn, float* y, const float* x, int n) {
  // The 512-bit map returns false, with nothing written, for log, sin and cos; those go on to the
  // AVX2 loops.
  if (vm::use_avx512() && vm::map_f32_avx512(fn, y, x, n)) return;
  if (vm::use_avx2()) return vm::map_f32_avx2(fn, y, x, n);
  switch (fn) {
    case Fn::Exp: return f32<ONDREL_SLEEF_F4(exp)>(y, x, n);
    case Fn::Log: return f32<ONDREL_SLEEF_F4(log)>(y, x, n);
    case Fn::Log1p: return f32<ONDREL_SLEEF_F4(log1p)>(y, x, n);
    case Fn::Sin: return f32<ONDREL_SLEEF_F4(sin)>(y, x, n);
    case Fn::Cos: return f32<ONDREL_SLEEF_F4(cos)>(y, x, n);
    // Float32 tanh uses the project's own routine, not SLEEF's, so that every vector width gives
    // the same bits.
    case Fn::Tanh: return ondrel::platform::tanhf_lanes::run<2>(y, x, n);
  }
}

void map_f64(Fn fn, double* y, const double* x, int n) {
  if (vm::use_avx2()) return vm::map_f64_avx2(fn, y, x, n);
  switch (fn) {
    case Fn::Exp: return f64<ONDREL_SLEEF_D2(exp)>(y, x, n);
    case Fn::Log: return f64<ONDREL_SLEEF_D2(log)>(y, x, n);
    case Fn::Log1p: return f64<ONDREL_SLEEF_D2(log1p)>(y, x, n);
    case Fn::Sin: return f64<ONDREL_SLEEF_D2(sin)>(y, x, n);
    case Fn::Cos: return f64<ONDREL_SLEEF_D2(cos)>(y, x, n);
    case Fn::Tanh: return f64<ONDREL_SLEEF_D2(tanh)>(y, x, n);
  }
}
#else
// No SIMD library: the C library, element by element.
void pow_f32(float* z, const float* y, const float* x, int n) {
  for (int i = 0; i < n; ++i) z[i] = powf(x[i], y[i]);
}

void pow_f64(double* z, const double* y, const double* x, int n) {
  for (int i = 0; i < n; ++i) z[i] = pow(x[i], y[i]);
}

void map_f32(Fn fn, float* y, const float* x, int n) {
  switch (fn) {
    case Fn::Exp: return map_n<float, expf>(y, x, n);
    case Fn::Log: return map_n<float, logf>(y, x, n);
    case Fn::Log1p: return map_n<float, log1pf>(y, x, n);
    case Fn::Sin: return map_n<float, sinf>(y, x, n);
    case Fn::Cos: return map_n<float, cosf>(y, x, n);
    // Needs no SLEEF, so this case is the same as in the SIMD build's 128-bit path.
    case Fn::Tanh: return ondrel::platform::tanhf_lanes::run<2>(y, x, n);
  }
}

void map_f64(Fn fn, double* y, const double* x, int n) {
  switch (fn) {
    // The double in map_n's arguments also fixes the type of its function parameter, which picks
    // the right one among the overloads of exp.
    case Fn::Exp: return map_n<double, exp>(y, x, n);
    case Fn::Log: return map_n<double, log>(y, x, n);
    case Fn::Log1p: return map_n<double, log1p>(y, x, n);
    case Fn::Sin: return map_n<double, sin>(y, x, n);
    case Fn::Cos: return map_n<double, cos>(y, x, n);
    case Fn::Tanh: return map_n<double, tanh>(y, x, n);
  }
}
#endif

// The SIMD log1p overflows to infinity near the top of the range, and loses
// the value of the tiny inputs (subnormal ones, and those near the smallest
// normal number) whose log1p is the input itself: those elements take the
// C library's value (chosen by the element alone).
template <class T>
bool log1p_edge(T v) {
  // For floats, 2e30, infinity, 0 and 1e-38 count as edges, while -5 does not: it is below tiny
  // but not above -tiny. NaN fails every comparison and stays with the vector routine.
  constexpr T top = sizeof(T) == 4 ? T(1e30) : T(1e300), tiny = sizeof(T) == 4 ? T(1e-30) : T(1e-300);
  return v > top || (v < tiny && v > -tiny);
}
// Here x must be the original inputs, not the mapped values. Elements that are not edges keep what
// the map wrote.
void log1p_edges(float* y, const float* x, int n) {
  for (int i = 0; i < n; ++i)
    if (log1p_edge(x[i])) y[i] = log1pf(x[i]);
}
void log1p_edges(double* y, const double* x, int n) {
  for (int i = 0; i < n; ++i)
    if (log1p_edge(x[i])) y[i] = log1p(x[i]);
}

// y may equal x: a block's edge inputs are kept before the map writes over
// them (a first pass finds whether it has any, as one vector loop).
template <class T, class Map>
void log1p_map(Map map, T* y, const T* x, int n) {
  // Working in blocks bounds the stack copy whatever n is: n = 600 runs as 256, 256 and 88. As 256
  // is a multiple of 4, 8 and 16 lanes, only the last block can have a padded tail.
  constexpr int kBlock = 256;
  T kept[kBlock];
  for (int b = 0; b < n; b += kBlock) {
    const int len = n - b < kBlock ? n - b : kBlock;
    unsigned edge = 0;
    for (int i = 0; i < len; ++i) edge |= log1p_edge(x[b + i]) ? 1u : 0u;
    const bool any = edge != 0;
    if (any)
      for (int i = 0; i < len; ++i) kept[i] = x[b + i];
    map(Fn::Log1p, y + b, x + b, len);
    // Has to follow the map, which would otherwise overwrite the repaired values, and reads the
    // kept copy because x may by now hold results.
    if (any) log1p_edges(y + b, kept, len);
  }
}

}  // namespace

extern "C" {

// The count arrives by pointer, as in Accelerate's vForce interface, and is read once; a count of
// zero or less writes nothing.
void vvexpf(float* y, const float* x, const int* n) { map_f32(Fn::Exp, y, x, *n); }
void vvlogf(float* y, const float* x, const int* n) { map_f32(Fn::Log, y, x, *n); }
void vvlog1pf(float* y, const float* x, const int* n) { log1p_map<float>(map_f32, y, x, *n); }
void vvsinf(float* y, const float* x, const int* n) { map_f32(Fn::Sin, y, x, *n); }
void vvcosf(float* y, const float* x, const int* n) { map_f32(Fn::Cos, y, x, *n); }
void vvtanhf(float* y, const float* x, const int* n) { map_f32(Fn::Tanh, y, x, *n); }
void vvsqrtf(float* y, const float* x, const int* n) { sqrt_n(y, x, *n); }

void vvexp(double* y, const double* x, const int* n) { map_f64(Fn::Exp, y, x, *n); }
void vvlog(double* y, const double* x, const int* n) { map_f64(Fn::Log, y, x, *n); }
void vvlog1p(double* y, const double* x, const int* n) { log1p_map<double>(map_f64, y, x, *n); }
void vvsin(double* y, const double* x, const int* n) { map_f64(Fn::Sin, y, x, *n); }
void vvcos(double* y, const double* x, const int* n) { map_f64(Fn::Cos, y, x, *n); }
void vvtanh(double* y, const double* x, const int* n) { map_f64(Fn::Tanh, y, x, *n); }
void vvsqrt(double* y, const double* x, const int* n) { sqrt_n(y, x, *n); }
// The exponents come before the bases: y = 3 and x = 2 give z = 8.
void vvpowf(float* z, const float* y, const float* x, const int* n) { pow_f32(z, y, x, *n); }
void vvpow(double* z, const double* y, const double* x, const int* n) { pow_f64(z, y, x, *n); }

}  // extern "C"
