// Multinomial sampling of category indices from rows of non-negative
// weights ([rows, c] row-major doubles): inverse-CDF sampling, and the
// exponential race (each weight over an exponential draw, the largest
// quotients win). Draws are taken in a fixed order.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ondrel::cpu {

enum class MultinomialFault : uint8_t {
  None,
  NegativeEntry,  // an entry < 0 (inverse-CDF)
  NonFinite,      // an entry is infinite or NaN (inverse-CDF)
  Invalid,        // an entry is infinite, NaN or < 0 (race)
  SumNotPositive  // a row's sum is not positive
};

// One uniform draw in [0, 1) from the caller's stream.
using MultinomialDraw = double (*)(void* stream);

// `samples` indices per row by inverse-CDF: running sums in double (`wide`)
// or float, divided by the total, the last set to 1; each draw placed by
// binary search. Rows are checked as they are reached.
MultinomialFault multinomial_by_cumulative(const double* p, std::size_t rows, std::size_t c, std::size_t samples,
                                           bool wide, MultinomialDraw draw, void* stream, int64_t* out);

// The race's checks over every entry, then every row's sum.
MultinomialFault multinomial_race_check(const double* p, std::size_t rows, std::size_t c);

// ratio[i] = p[i] / q[i], in double (`wide`) or in float.
void multinomial_race_ratio(const double* p, const double* q, std::size_t n, bool wide, double* ratio);

// The `samples` largest quotients of each row, in decreasing order (a NaN
// first; one sample takes the first largest, several place ties as the
// top-k selection does).
void multinomial_race_pick(const double* ratio, std::size_t rows, std::size_t c, std::size_t samples, int64_t* out);

}  // namespace ondrel::cpu
