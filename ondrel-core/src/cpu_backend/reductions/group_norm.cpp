// Group normalisation rows (group_norm.hpp): the row kernel of layer
// normalisation (layer_norm.cpp) with each channel's weight and bias.
#include "ondrel/cpu_backend/reductions/group_norm.hpp"

#include "cpu_backend/reductions/norm_rows_job.hpp"

namespace ondrel::cpu {

// Rows go round the groups: run_norm_rows scales row r with the channels of group r % groups, d /
// span channels a row. With d = 12, span = 4 and groups = 2, row 3 belongs to group 1 and takes
// w[3] to w[5], one for each run of 4 elements.
template <class T>
void normalise_group_rows(const T* x, std::size_t rows, std::size_t d, double eps, std::size_t groups,
                          std::size_t span, const T* w, const T* b, T* y, T* mean, T* rstd, std::size_t lanes) {
  // The two nulls are the per-element weight and bias; with w and b null as well, the rows are
  // only centred and scaled.
  NormRowsJob<T> j{x, d, eps, nullptr, nullptr, y, mean, rstd, lanes};
  j.cw = w;
  j.cb = b;
  j.groups = groups;
  j.span = span;
  run_norm_rows(j, rows);
}

template void normalise_group_rows<float>(const float*, std::size_t, std::size_t, double, std::size_t, std::size_t,
                                          const float*, const float*, float*, float*, float*, std::size_t);
template void normalise_group_rows<double>(const double*, std::size_t, std::size_t, double, std::size_t, std::size_t,
                                           const double*, const double*, double*, double*, double*, std::size_t);

}  // namespace ondrel::cpu
