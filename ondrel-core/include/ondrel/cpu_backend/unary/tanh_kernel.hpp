// float32 tanh over runs of values, on float64 vector lanes (tanh_lanes.cpp):
// each element is widened exactly, tanh is computed in float64 to about
// 2^-47 relative error and rounded to float32 once, so the result is the
// correctly rounded one except for the rare inputs whose tanh lies that close
// to a float32 rounding midpoint. Every vector width makes the same IEEE
// operations in the same order (no fused multiply-adds), so the 16-, 32- and
// 64-byte loops give the same bits, and one element through tanh_f32_one
// gives the bits of a run. tanh(+-0) = +-0, values below 2^-12 in magnitude
// (subnormals included) come back as themselves, +-inf and magnitudes from
// 9.02 on give +-1, NaN stays NaN.
#pragma once
#include <cstddef>

namespace ondrel::cpu {

// y[i] = tanh(x[i]) for i < n at the widest vectors the processor runs; y
// may be x.
void tanh_f32_run(const float* x, float* y, std::size_t n);
// The same at one width: 2 lanes (16-byte vectors, every processor), 4 (x86
// with AVX2), 8 (x86 with AVX-512). False, with nothing written, for a width
// this processor does not run.
bool tanh_f32_run_at(std::size_t lanes, const float* x, float* y, std::size_t n);
float tanh_f32_one(float x);

}  // namespace ondrel::cpu
