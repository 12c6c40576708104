// The error function and the exact (erf) GELU over runs of float32 and
// float64 values, as vector loops (erf_lanes.hpp). One element through the
// `_one` forms gives the bits the runs give.
#pragma once
#include <cstddef>

namespace ondrel::cpu {

void erf_run(const float* x, float* y, std::size_t n);
void erf_run(const double* x, double* y, std::size_t n);
// y = x · ((erf(x·c) + 1) · 0.5), c = 1/√2 in the working type, from −0.75 up;
// x · erfc(−x/√2) / 2 below, where the first form cancels.
void gelu_erf_run(const float* x, float* y, std::size_t n);
void gelu_erf_run(const double* x, double* y, std::size_t n);

float erf_one(float x);
double erf_one(double x);
float gelu_erf_one(float x);
double gelu_erf_one(double x);

}  // namespace ondrel::cpu
