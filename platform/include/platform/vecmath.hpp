// Vector maths in the argument convention of the platform's vector library:
// output buffer, input buffer, pointer to a 32-bit signed element count.
// Each sets y[i] = f(x[i]) for i below *n (nothing for a count of 0 or less);
// y and x may be the same buffer. Elements are computed with the SIMD maths
// library's 1-ulp routines where it is present (the 256-bit ones on
// processors with AVX2 and FMA), else with the C library's functions; every
// element of a call goes through the same routine. vvtanhf is our own on
// every processor (tanhf_lanes.hpp: float64 lanes, correctly rounded but for
// inputs within about 2^-47 of a rounding midpoint, the same bits at every
// vector width).
#pragma once

extern "C" {

void vvexpf(float* y, const float* x, const int* n);
void vvlogf(float* y, const float* x, const int* n);
void vvlog1pf(float* y, const float* x, const int* n);
void vvsinf(float* y, const float* x, const int* n);
void vvcosf(float* y, const float* x, const int* n);
void vvtanhf(float* y, const float* x, const int* n);
void vvsqrtf(float* y, const float* x, const int* n);

void vvexp(double* y, const double* x, const int* n);
void vvlog(double* y, const double* x, const int* n);
void vvlog1p(double* y, const double* x, const int* n);
void vvsin(double* y, const double* x, const int* n);
void vvcos(double* y, const double* x, const int* n);
void vvtanh(double* y, const double* x, const int* n);
void vvsqrt(double* y, const double* x, const int* n);
// z[i] = x[i] raised to y[i] (exponents first, as the platform's routine).
void vvpowf(float* z, const float* y, const float* x, const int* n);
void vvpow(double* z, const double* y, const double* x, const int* n);

}  // extern "C"
