// A caller-chosen rounding of a float64 to a result's precision, for host
// kernels that compute in float64 and must round each step as the result's
// own type would (identity for float64).
#pragma once

namespace ondrel::cpu {

using RoundToPrecision = double (*)(double);

}  // namespace ondrel::cpu
