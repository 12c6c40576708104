// Samplers: Mersenne-Twister draws turned into values, in the draw order
// that fixes every value for a given seed. Each fills out[0 .. count) in
// the receiver's row-major order and advances the engine by exactly its
// draws; the caller holds the stream for the whole fill.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include "ondrel/cpu_backend/random/mt19937.hpp"

namespace ondrel::cpu {

// Uniforms in [from, to): one draw per value (f32), two (f64).
void uniform_fill_f32(Mt19937& g, float* out, std::size_t count, float from, float to);
void uniform_fill_f64(Mt19937& g, double* out, std::size_t count, double from, double to);
double uniform_sample_f64(Mt19937& g, double from, double to);
// Values equal to `top` become `from`: a draw that rounded up to the end of
// the range folded back to its start.
void uniform_fold_top(float* x, std::size_t count, float top, float from);
void uniform_fold_top(double* x, std::size_t count, double top, double from);

// Block Box-Muller normals into out[0 .. count) (count >= 16).
void normal_fill_f32(Mt19937& g, float* out, std::size_t count, float mean, float std);
void normal_fill_f64(Mt19937& g, double* out, std::size_t count, double mean, double std);
// For float16 and bfloat16 receivers: block by block, no discarded draws.
void normal_fill_reduced(Mt19937& g, float* out, std::size_t count, float mean, float std);
// The 16-value transform, in place.
void normal_fill_16_f32(float* x, float mean, float std);
// normal_fill_16_f32 over `blocks` consecutive blocks of 16.
void normal_fill_blocks_f32(float* x, std::size_t blocks, float mean, float std);
// The same over the uniforms of 16 * blocks untempered words (the 24-bit
// uniforms normal_fill_f32 draws), written to x: one pass over the values.
void normal_fill_words_f32(const uint32_t* words, float* x, std::size_t blocks, float mean, float std);
void normal_fill_16_f64(double* x, double mean, double std);
// Box-Muller with the stream's cached second value (`cached`, before scaling).
void normal_serial(Mt19937& g, std::optional<double>& cached, double* out, std::size_t count, double mean,
                   double std);

// Exponentials of rate lambda, two draws each.
void exponential_serial(Mt19937& g, double* out, std::size_t count, double lambda);
// 1 where a double uniform falls below p, else 0; two draws each.
void bernoulli_fill_f64(Mt19937& g, double* out, std::size_t count, double p);
// The same draws and tests written as float32 ones and zeros.
void bernoulli_fill_f32(Mt19937& g, float* out, std::size_t count, double p);
// Integers in [from, to) (from < to).
void randint_from_to_fill(Mt19937& g, int64_t* out, std::size_t count, int64_t from, int64_t to);
// A random permutation of 0 .. n-1.
void randperm_fill(Mt19937& g, int64_t* out, std::size_t n);

}  // namespace ondrel::cpu
