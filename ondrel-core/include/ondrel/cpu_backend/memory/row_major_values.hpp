// A tensor's elements as a host vector of one element type, in row-major
// order: the tensor moved to the CPU, converted to T's dtype (through the
// reduced-precision conversion, ondrel/cpu_backend/casts/reduced.hpp)
// and read out once. For host kernels that take parameters as plain arrays.
#pragma once
#include <cstdint>
#include <vector>

#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

// T is float, double or int64_t.
template <class T>
Result<std::vector<T>> row_major_values(const Tensor& t);

}  // namespace ondrel::cpu
