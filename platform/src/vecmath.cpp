#include "platform/vecmath.hpp"

#include <math.h>

namespace {

// Each element is read before its output is written, so y == x works.
template <class T, T (*F)(T)>
inline void map_n(T* y, const T* x, const int* n) {
  const int count = *n;
  for (int i = 0; i < count; ++i) y[i] = F(x[i]);
}

float sqrt_f32(float v) { return sqrtf(v); }
double sqrt_f64(double v) { return sqrt(v); }

}  // namespace

extern "C" {

void vvexpf(float* y, const float* x, const int* n) { map_n<float, expf>(y, x, n); }
void vvlogf(float* y, const float* x, const int* n) { map_n<float, logf>(y, x, n); }
void vvsinf(float* y, const float* x, const int* n) { map_n<float, sinf>(y, x, n); }
void vvcosf(float* y, const float* x, const int* n) { map_n<float, cosf>(y, x, n); }
void vvtanhf(float* y, const float* x, const int* n) { map_n<float, tanhf>(y, x, n); }
void vvsqrtf(float* y, const float* x, const int* n) { map_n<float, sqrt_f32>(y, x, n); }

void vvexp(double* y, const double* x, const int* n) { map_n<double, exp>(y, x, n); }
void vvlog(double* y, const double* x, const int* n) { map_n<double, log>(y, x, n); }
void vvsin(double* y, const double* x, const int* n) { map_n<double, sin>(y, x, n); }
void vvcos(double* y, const double* x, const int* n) { map_n<double, cos>(y, x, n); }
void vvtanh(double* y, const double* x, const int* n) { map_n<double, tanh>(y, x, n); }
void vvsqrt(double* y, const double* x, const int* n) { map_n<double, sqrt_f64>(y, x, n); }

}  // extern "C"
