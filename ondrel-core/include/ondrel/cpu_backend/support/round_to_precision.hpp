// A caller-chosen rounding of a float64 to a result's precision, for host
// kernels that compute in float64 and must round each step as the result's
// own type would (identity for float64).
#pragma once
#include <cstddef>

namespace ondrel::cpu {

using RoundToPrecision = double (*)(double);

// Each of the n values rounded in place (a reduction's results, computed
// wider, as its result type holds them).
void round_each(double* values, std::size_t n, RoundToPrecision round);

}  // namespace ondrel::cpu
