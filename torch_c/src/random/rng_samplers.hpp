// Samplers: engine draws turned into host vectors of values, in the draw
// order that fixes every value for a given seed. The caller holds the
// stream's lock for the whole fill.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "random/rng.hpp"

namespace torch_c::rng {

// Uniforms in [from, to) into out[0 .. count): one draw per value (f32),
// two (f64).
void uniform_fill_f32(CpuGenerator& g, float* out, std::size_t count, float from, float to);
void uniform_fill_f64(CpuGenerator& g, double* out, std::size_t count, double from, double to);
double uniform_sample_f64(CpuGenerator& g, double from, double to);

// Block Box-Muller normals into out[0 .. count) (count >= 16).
void normal_fill_f32(CpuGenerator& g, float* out, std::size_t count, float mean, float std);
void normal_fill_f64(CpuGenerator& g, double* out, std::size_t count, double mean, double std);
// For float16 and bfloat16 receivers: block by block, no discarded draws.
void normal_fill_reduced(CpuGenerator& g, float* out, std::size_t count, float mean, float std);
// The 16-value transform, in place.
void normal_fill_16_f32(float* x, float mean, float std);
// normal_fill_16_f32 over `blocks` consecutive blocks of 16.
void normal_fill_blocks_f32(float* x, std::size_t blocks, float mean, float std);
void normal_fill_16_f64(double* x, double mean, double std);
// Box-Muller with the stream's cached second value.
void normal_serial(CpuGenerator& g, double* out, std::size_t count, double mean, double std);

std::vector<double> exponential_serial(CpuGenerator& g, std::size_t count, double lambda);
// Integers in [from, to) (from < to).
std::vector<int64_t> randint_from_to_fill(CpuGenerator& g, std::size_t count, int64_t from, int64_t to);
// A random permutation of 0 .. n-1.
std::vector<int64_t> randperm_fill(CpuGenerator& g, std::size_t n);

// Integer bounds moved to where a floating dtype of `digits` significant
// bits (and largest finite value `max`, 0 for none) can hold them.
int64_t update_from(int64_t from, double max, int digits);
int64_t update_to(int64_t to, double max, int digits);

}  // namespace torch_c::rng
