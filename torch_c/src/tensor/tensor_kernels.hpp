// The module's own CPU kernels over engine tensors, run as one-input custom
// operations: the keep-dim maximum, the scaled causal mask of attention
// scores and the copy of a last-two-swapped view. Only the CPU forwards
// compute; other devices are refused by the custom-operation interface.
#pragma once
#include <cstddef>

#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace torch_c::tensor {

// The maximum over `dim`, kept with size 1, in the input's element type; a
// slice holding a NaN gives the quiet NaN.
ondrel::Result<ondrel::Tensor> amax_keepdim(const ondrel::Tensor& t, std::size_t dim);

// A contiguous copy of the scores times `scale` with -inf added above the
// main diagonal of every matrix of the last two axes (float32 and float64).
ondrel::Result<ondrel::Tensor> scale_and_causal_mask(const ondrel::Tensor& scores, double scale);

}  // namespace torch_c::tensor
