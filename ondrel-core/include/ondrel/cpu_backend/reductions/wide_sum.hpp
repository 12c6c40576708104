// The sums of float32 and float64 runs. float32 elements are added in
// float64 lanes and the total rounded once, so a sum is the float32 rounding
// of a total that is exact to about 2^-29 of its last bit; float64 elements
// are added in float64 lanes that carry each addition's rounding error beside
// them (the two-sum), so the total is as close to exact before its one final
// rounding.
//
// A run is cut into the blocks of blocked_sum.hpp (the grid depends on its
// length alone); a block goes into L lanes (32 for float32, 16 for float64:
// element Lt + i to lane i, in order), the tail of fewer than L elements into
// lanes 0, 1, ... after them, and the lanes are combined pairwise (float32:
// lane i with lane i + L/2, then i + L/4, ...; float64: neighbours); the block totals are combined
// in the fixed pairwise tree. Every vector width makes the same operations
// lane by lane, so the result depends neither on the thread count nor on the
// processor.
#pragma once
#include <cstddef>

#include "ondrel/cpu_backend/support/two_part.hpp"

namespace ondrel::cpu {

// The total of one block (n ≤ kSumBlock elements).
double wide_block_sum(const float* p, std::size_t n);
TwoPart wide_block_sum(const double* p, std::size_t n);

// out[r] = the sum of row r of `rows` contiguous rows of `len` elements,
// divided by `divisor`, rounded once to the element type. Blocks of all rows
// are shared out over the worker pool.
void wide_sum_rows(const float* p, std::size_t rows, std::size_t len, float* out, double divisor = 1.0);
void wide_sum_rows(const double* p, std::size_t rows, std::size_t len, double* out, double divisor = 1.0);

}  // namespace ondrel::cpu
