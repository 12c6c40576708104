// The vector-maths element loops over the SIMD library: one routine per
// function, applied to whole vectors; a partial last vector is padded, so
// every element goes through the same vector routine wherever it lies in the
// buffer (the results do not depend on how a caller cuts a range).
#pragma once
#include <string.h>

namespace ondrel::platform::vecmath {

enum class Fn { Exp, Log, Log1p, Sin, Cos, Tanh };

// Applies F to whole vectors of W elements (Load/Store move one vector), the
// last partial vector through a zero-padded buffer.
template <class V, class T, int W, V (*Load)(const T*), void (*Store)(T*, V), auto F>
void map_padded(T* y, const T* x, int n) {
  int i = 0;
  for (; i + W <= n; i += W) Store(y + i, F(Load(x + i)));
  if (i < n) {
    T buf[W] = {};
    memcpy(buf, x + i, sizeof(T) * static_cast<unsigned>(n - i));
    Store(buf, F(Load(buf)));
    memcpy(y + i, buf, sizeof(T) * static_cast<unsigned>(n - i));
  }
}

// The same for a function of two arguments: z = F(a, b).
template <class V, class T, int W, V (*Load)(const T*), void (*Store)(T*, V), auto F>
void map2_padded(T* z, const T* a, const T* b, int n) {
  int i = 0;
  for (; i + W <= n; i += W) Store(z + i, F(Load(a + i), Load(b + i)));
  if (i < n) {
    T ba[W] = {}, bb[W] = {};
    memcpy(ba, a + i, sizeof(T) * static_cast<unsigned>(n - i));
    memcpy(bb, b + i, sizeof(T) * static_cast<unsigned>(n - i));
    Store(ba, F(Load(ba), Load(bb)));
    memcpy(z + i, ba, sizeof(T) * static_cast<unsigned>(n - i));
  }
}

// True when the 256-bit routines (AVX2 and FMA) run: the AVX2 level is in
// use (cpu_level()).
bool use_avx2();

// y[i] = fn(x[i]) for i below n; y may equal x. The AVX2 loops live in their
// own translation unit, built for that instruction set and entered only
// after use_avx2().
void map_f32_avx2(Fn fn, float* y, const float* x, int n);
void map_f64_avx2(Fn fn, double* y, const double* x, int n);
// True when the 512-bit routines (AVX-512F, with AVX2 and FMA) run: the
// AVX-512 level is in use.
bool use_avx512();
// The 512-bit loops of the functions that have one; false (nothing written)
// for the others.
bool map_f32_avx512(Fn fn, float* y, const float* x, int n);
void pow_f32_avx512(float* z, const float* y, const float* x, int n);
// z[i] = x[i] ^ y[i].
void pow_f32_avx2(float* z, const float* y, const float* x, int n);
void pow_f64_avx2(double* z, const double* y, const double* x, int n);

}  // namespace ondrel::platform::vecmath
