// Results computed in float64 rounded to their result type.
#include "ondrel/cpu_backend/support/round_to_precision.hpp"

namespace ondrel::cpu {

void round_each(double* values, std::size_t n, RoundToPrecision round) {
  for (std::size_t i = 0; i < n; ++i) values[i] = round(values[i]);
}

}  // namespace ondrel::cpu
