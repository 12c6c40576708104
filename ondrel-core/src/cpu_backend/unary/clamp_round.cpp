/*
 * Clamping and half-to-even rounding of tensor elements, each given as an element step to
 * fused_map, whose optional result is returned unchanged.
 */
#include "ondrel/cpu_backend/unary/clamp_round.hpp"

#include <cmath>

#include "cpu_backend/unary/fused_map.hpp"

namespace ondrel::cpu {

std::optional<Tensor> clamp_map(const Tensor& x, std::optional<double> lo, std::optional<double> hi) {
  const bool has_lo = lo.has_value(), has_hi = hi.has_value();
  const double l = lo.value_or(0.0), h = hi.value_or(0.0);
  return fused_map(x, [=](auto v) {
    using T = decltype(v);
    // A NaN fails both comparisons and passes through; with lo > hi the upper bound wins, being
    // applied last.
    if (has_lo && v < T(l)) v = T(l);
    if (has_hi && v > T(h)) v = T(h);
    return v;
  });
}

std::optional<Tensor> round_half_even_map(const Tensor& x) { return fused_map(x, RoundHalfEvenStep{}); }

}  // namespace ondrel::cpu
