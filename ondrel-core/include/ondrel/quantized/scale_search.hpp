// Scale (and minimum) fitting for one 16- or 32-value sub-block of a K-format
// super-block: searches integer level assignments that minimise a weighted
// error. Every rounding, clamp, iteration limit and evaluation order is
// fixed, because the results decide the bytes of the quantised blocks.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace ondrel::quantized {

// Symmetric levels in [-nmax, nmax - 1] weighted by x^2; returns the scale.
float make_q3_quants(std::span<const float> x, int32_t nmax, bool do_rmse);
// Symmetric levels with optional importance weights; writes level + nmax to
// levels (x.size() of them) and returns the scale.
float make_qx_quants(int32_t nmax, std::span<const float> x, std::span<int8_t> levels, int32_t rmse_type,
                     std::optional<std::span<const float>> weights);
// Asymmetric levels in [0, nmax] with a minimum <= 0; returns (scale, -min).
std::pair<float, float> make_qkx1_quants(int32_t nmax, std::size_t ntry, std::span<const float> x);
// Non-negative values, levels in [0, nmax] written to levels; returns the scale.
float make_qp_quants(uint8_t nmax, std::span<const float> x, std::span<uint8_t> levels,
                     std::span<const float> weights);
// Asymmetric levels with a minimum, optional weights (at most 32 values);
// returns (scale, -min).
std::pair<float, float> make_qkx3_quants(int32_t nmax, std::span<const float> x,
                                         std::optional<std::span<const float>> weights, std::size_t nstep,
                                         bool use_mad, float rmin, float rdelta);

}  // namespace ondrel::quantized
