// Division with a rounding mode, Python-style remainder and fmod over host
// values widened to float64 or int64, element by element. A divisor array
// of one value stands for every element.
#pragma once
#include <cstddef>
#include <cstdint>

#include "ondrel/cpu_backend/round_to_precision.hpp"

namespace ondrel::cpu {

enum class DivisionMode : uint8_t { Remainder, Fmod, Trunc, Floor };

// Floats in IEEE float64: remainder takes the divisor's sign, fmod the
// dividend's; truncating and floor division round every intermediate with
// `round`. Division by zero gives inf/nan as IEEE says.
void divide_by_mode(DivisionMode mode, const double* a, const double* b, std::size_t count, bool single_divisor,
                    double* out, RoundToPrecision round);

// Integers, exact: a quotient of INT64_MIN by -1 wraps to INT64_MIN and its
// remainder is 0, without overflow. Returns false when a divisor is zero
// (out is then unspecified).
bool divide_by_mode(DivisionMode mode, const int64_t* a, const int64_t* b, std::size_t count, bool single_divisor,
                    int64_t* out);

}  // namespace ondrel::cpu
