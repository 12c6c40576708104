// Division with a rounding mode, Python-style remainder and fmod, element by
// element over CPU tensors in their own element type. The formulas run in
// float64 for the floating types and in int64 for the integer types; each
// result is converted back to the element type once (cpu_backend/unary/
// wide_elements.hpp), so every element type gives the float64/int64 answer
// rounded to it.
#pragma once
#include <cstdint>

#include "ondrel/cpu_backend/support/round_to_precision.hpp"
#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

enum class DivisionMode : uint8_t { Remainder, Fmod, Trunc, Floor };

// Floats: remainder takes the divisor's sign, fmod the dividend's; truncating
// and floor division round every intermediate with `round`. Division by zero
// gives inf/nan as IEEE says. Integers, exact: a quotient of INT64_MIN by -1
// wraps to INT64_MIN and its remainder is 0, without overflow.
//
// `a` and `b` are CPU views of one shape and one element type (either may be
// a broadcast view). A zero integer divisor sets `zero_divisor` (the result
// is then unspecified).
Result<Tensor> divide_by_mode(DivisionMode mode, const Tensor& a, const Tensor& b, RoundToPrecision round,
                              bool& zero_divisor);
// The same with one divisor for every element: `b` as a float64 for a
// floating `a`, as an int64 for an integer `a` (the other is ignored).
Result<Tensor> divide_by_mode(DivisionMode mode, const Tensor& a, double b_float, int64_t b_int,
                              RoundToPrecision round, bool& zero_divisor);

}  // namespace ondrel::cpu
