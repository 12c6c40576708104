// The maximum over one dimension, kept with size 1.
#pragma once
#include <cstddef>

#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

// The maximum over `dim`, kept with size 1, in the input's element type; a
// slice holding a NaN gives the quiet NaN. Tensors off the CPU are reduced
// on the host and moved back.
Result<Tensor> amax_keepdim(const Tensor& t, std::size_t dim);

}  // namespace ondrel::cpu
