// One call of the normalisation row kernel (layer_norm.cpp): the rows of
// layer normalisation, or with the channel fields set those of group
// normalisation (group_norm.cpp).
#pragma once
#include <cstddef>

namespace ondrel::cpu {

template <class T>
struct NormRowsJob {
  const T* x;
  std::size_t d;
  double eps;
  const T *w, *b;
  T *y, *mean, *rstd;
  std::size_t lanes;
  // Group normalisation: a row is `groups`-th of a sample's channels, each
  // channel `span` elements long with its own weight and bias (cw, cb).
  const T *cw = nullptr, *cb = nullptr;
  std::size_t groups = 0, span = 0;
};

// Runs the job's `rows` rows over the pool.
template <class T>
void run_norm_rows(const NormRowsJob<T>& j, std::size_t rows);

}  // namespace ondrel::cpu
