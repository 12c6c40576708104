// Variance and standard deviation over a set of dimensions of contiguous
// float32 or float64 data, in float64 in two passes (the means, then the
// squared deviations from them), per output slot (slots row-major over the
// kept dimensions).
#pragma once
#include <cstddef>
#include <vector>

namespace ondrel::cpu {

struct VarianceShape {
  const std::vector<std::size_t>* sizes;  // the input's dimensions
  const std::vector<bool>* reduced;       // the reduced ones
  std::size_t slots;                      // output slots (at least 1)
  double count;                           // elements per slot
};

// mean[o] and var[o] (both `slots` long, zeroed by the caller) for the n
// elements of x; var is divided by max(count - correction, 0) (0 for NaN)
// and rooted when `root`. When the reduced dimensions are the trailing ones
// each slot is one run summed in fixed blocks over the pool; otherwise a
// row-major walk adds the elements in index order.
template <class T>
void variance_slots(const T* x, std::size_t n, const VarianceShape& shape, double correction, bool root, double* var,
                    double* mean);

}  // namespace ondrel::cpu
