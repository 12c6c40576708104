// Multinomial sampling: inverse-CDF and the exponential race.
#include "ondrel/cpu_backend/factories/multinomial.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "cpu_backend/indexing/top_order.hpp"

namespace ondrel::cpu {
namespace {

// a ranks before b: a is NaN and b is not, or a is greater.
bool multinomial_ranks_before(double a, double b) { return !std::isnan(b) && (std::isnan(a) || a > b); }

}  // namespace

// Inverse-CDF sampling with replacement: each row becomes a normalised running sum, and each
// sample takes one draw and searches it. Faults are found row by row, so earlier rows have already
// written to out and advanced the stream when a later row fails.
MultinomialFault multinomial_by_cumulative(const double* p, std::size_t rows, std::size_t c, std::size_t samples,
                                           bool wide, MultinomialDraw draw, void* stream, int64_t* out) {
  std::vector<double> cumulative(c);
  for (std::size_t r = 0; r < rows; ++r) {
    const double* row = p + r * c;
    double sum64 = 0.0;
    float sum32 = 0.0f;
    for (std::size_t j = 0; j < c; ++j) {
      // The sign test comes first, so negative infinity reports NegativeEntry; NaN compares false
      // here and falls through to NonFinite.
      if (row[j] < 0) return MultinomialFault::NegativeEntry;
      if (!std::isfinite(row[j])) return MultinomialFault::NonFinite;
      if (wide) {
        sum64 += row[j];
        cumulative[j] = sum64;
      } else {
        sum32 += static_cast<float>(row[j]);
        cumulative[j] = sum32;
      }
    }
    const double total = wide ? sum64 : static_cast<double>(sum32);
    // Also returns for c == 0, before cumulative[c - 1] could index an empty vector.
    if (!(total > 0)) return MultinomialFault::SumNotPositive;
    for (double& v : cumulative) v = wide ? v / total : static_cast<double>(static_cast<float>(v) / sum32);
    // With the last entry at 1, a draw of at most 1 ends the search at an index below c.
    cumulative[c - 1] = 1.0;
    for (std::size_t s = 0; s < samples; ++s) {
      const double u = draw(stream);
      std::size_t lo = 0, hi = c;
      // Finds the first entry not below u. Weights 1, 1, 2 give 0.25, 0.5, 1; u = 0.5 moves hi to
      // 1, then lo to 1, and yields index 1.
      while (lo != hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (cumulative[mid] < u) lo = mid + 1;
        else hi = mid;
      }
      *out++ = static_cast<int64_t>(lo);
    }
  }
  return MultinomialFault::None;
}

MultinomialFault multinomial_race_check(const double* p, std::size_t rows, std::size_t c) {
  for (std::size_t i = 0; i < rows * c; ++i)
    if (!std::isfinite(p[i]) || p[i] < 0) return MultinomialFault::Invalid;
  for (std::size_t r = 0; r < rows; ++r) {
    double sum = -0.0;
    for (std::size_t j = 0; j < c; ++j) sum += p[r * c + j];
    if (sum == 0.0) return MultinomialFault::SumNotPositive;
  }
  return MultinomialFault::None;
}

void multinomial_race_ratio(const double* p, const double* q, std::size_t n, bool wide, double* ratio) {
  for (std::size_t i = 0; i < n; ++i)
    ratio[i] = wide ? p[i] / q[i] : static_cast<double>(static_cast<float>(p[i]) / static_cast<float>(q[i]));
}

// Picks distinct columns per row, largest ratio first, so samples must not exceed c.
void multinomial_race_pick(const double* ratio, std::size_t rows, std::size_t c, std::size_t samples, int64_t* out) {
  std::vector<int64_t> order(c);
  for (std::size_t r = 0; r < rows; ++r) {
    const double* row = ratio + r * c;
    if (samples == 1) {
      std::size_t best = 0;
      // Strict comparison keeps the lowest index on ties, and the first NaN stays: for 2, NaN, 5
      // best moves to 1 and remains there.
      for (std::size_t j = 1; j < c; ++j)
        if ((std::isnan(row[j]) && !std::isnan(row[best])) || row[j] > row[best]) best = j;
      *out++ = static_cast<int64_t>(best);
      continue;
    }
    // The top `samples` quotients, ties (zero weights) placed as upstream's top-k places them.
    std::iota(order.begin(), order.end(), 0);
    detail::top_k_order(order.begin(), order.end(), static_cast<std::ptrdiff_t>(samples), true,
                        [&](int64_t a, int64_t b) { return multinomial_ranks_before(row[a], row[b]); });
    out = std::copy(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(samples), out);
  }
}

}  // namespace ondrel::cpu
