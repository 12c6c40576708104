// Extrema along a dimension (lane_extrema.hpp).
#include "ondrel/cpu_backend/reductions/lane_extrema.hpp"

#include <algorithm>

#include "ondrel/cpu_backend/reductions/lane_scan.hpp"

namespace ondrel::cpu {
namespace {

// The extremum of one contiguous row and its first position: running extrema
// and a NaN flag in one branch-free pass, then the first position that holds
// the extremum (or the first NaN).
template <class T>
void contiguous_row_extremum(const T* p, std::size_t n, bool minimum, T& value, int64_t& index) {
  bool nan = false;
  T m = minimum ? extremum_value<T, true>(p, n, nan) : extremum_value<T, false>(p, n, nan);
  std::size_t at = 0;
  if (nan) {
    while (p[at] == p[at]) ++at;
  } else {
    while (!(p[at] == m)) ++at;
  }
  value = p[at];
  index = static_cast<int64_t>(at);
}

}  // namespace

template <class T>
void lane_extrema(const T* x, std::size_t outer, std::size_t n, std::size_t inner, bool minimum, T* values,
                  int64_t* indices) {
  auto better = [minimum](T v, T b) { return minimum ? v < b : v > b; };
  for (std::size_t o = 0; o < outer; ++o) {
    const T* p = x + o * n * inner;
    T* vo = values + o * inner;
    int64_t* io = indices + o * inner;
    if (inner == 1) {
      contiguous_row_extremum(p, n, minimum, vo[0], io[0]);
      continue;
    }
    std::copy(p, p + inner, vo);
    std::fill(io, io + inner, int64_t{0});
    for (std::size_t k = 1; k < n; ++k) {
      const T* row = p + k * inner;
      for (std::size_t i = 0; i < inner; ++i) {
        T v = row[i], b = vo[i];
        if (b != b) continue;
        if (v != v || better(v, b)) {
          vo[i] = v;
          io[i] = static_cast<int64_t>(k);
        }
      }
    }
  }
}

#define ONDREL_LANE_EXTREMA(T) \
  template void lane_extrema<T>(const T*, std::size_t, std::size_t, std::size_t, bool, T*, int64_t*);
ONDREL_LANE_EXTREMA(uint8_t)
ONDREL_LANE_EXTREMA(uint32_t)
ONDREL_LANE_EXTREMA(int8_t)
ONDREL_LANE_EXTREMA(int16_t)
ONDREL_LANE_EXTREMA(int32_t)
ONDREL_LANE_EXTREMA(int64_t)
ONDREL_LANE_EXTREMA(float)
ONDREL_LANE_EXTREMA(double)
#undef ONDREL_LANE_EXTREMA

}  // namespace ondrel::cpu
