// Group normalisation rows, on the row kernel of layer normalisation
// (layer_norm.hpp: its sums, its answers for rows with inf or NaN).
#pragma once
#include <cstddef>

namespace ondrel::cpu {

// Group normalisation rows: as normalise_rows (layer_norm.hpp), each row being one group of a
// sample (`groups` rows a sample) made of d / span channels of `span`
// elements; each channel's outputs then · w[channel] and + b[channel] where
// given, the operations (and roundings) of normalise_rows' per-element forms.
template <class T>
void normalise_group_rows(const T* x, std::size_t rows, std::size_t d, double eps, std::size_t groups,
                          std::size_t span, const T* w, const T* b, T* y, T* mean, T* rstd, std::size_t lanes);

}  // namespace ondrel::cpu
