// p-norms over a set of dimensions of contiguous data, per output slot, in
// the precision of the result: double for float64 results, float32 (every
// step rounded) otherwise, with float32 sums accumulated in float64.
#pragma once
#include <cstddef>
#include <vector>

namespace ondrel::cpu {

enum class NormOrder { Count, Max, Min, Abs, Euclid, General };

NormOrder norm_order(double p);

// out[o] for the n elements of x (input type In, computed in T: float or
// double, In no wider than T) in a row-major walk of `sizes` whose
// `reduced` dimensions fold into `slots` slots; empty slots give 0. With
// `lone_magnitude`, slots of one element hold its magnitude for every order
// but 0 (no power is formed, so it neither overflows nor underflows).
template <class In, class T>
void vector_norm_slots(const In* x, std::size_t n, const std::vector<std::size_t>& sizes,
                       const std::vector<bool>& reduced, double p, std::size_t slots, double* out,
                       bool lone_magnitude = true);

// The float32 norms of `slots` contiguous runs of `len` float32 elements:
// the 1- and 2-norms in the engine's blocked float32 order, the 0- and
// general p-norms with their terms (in float64) summed in float64 over the same
// block grid (blocks on the pool, block sums in a fixed tree); runs of one
// element as vector_norm_slots gives them. False (and nothing written) for
// the ±inf orders.
bool vector_norm_runs_f32(const float* x, std::size_t slots, std::size_t len, double p, double* out,
                          bool lone_magnitude = true);

// The float64 norms of `slots` contiguous runs of `len` float64 elements:
// each block's terms summed with their additions' rounding errors carried
// (wide_sum.hpp), the block totals in the fixed tree, the root taken of the
// total rounded once; runs of one element as vector_norm_slots gives them.
// False (and nothing written) for the ±inf orders.
bool vector_norm_runs_f64(const double* x, std::size_t slots, std::size_t len, double p, double* out,
                          bool lone_magnitude);

}  // namespace ondrel::cpu
