// The maximum or minimum along the middle axis of contiguous data viewed as
// outer × n × inner (n ≥ 1), and its position: the first NaN of a lane where
// it holds one, else the first position of the extremum. For the plain
// numeric element types (uint8, uint32, int8, int16, int32, int64, float32,
// float64).
#pragma once
#include <cstddef>
#include <cstdint>

namespace ondrel::cpu {

template <class T>
void lane_extrema(const T* x, std::size_t outer, std::size_t n, std::size_t inner, bool minimum, T* values,
                  int64_t* indices);

}  // namespace ondrel::cpu
