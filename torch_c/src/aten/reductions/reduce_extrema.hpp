// Maxima, minima and their positions along one dimension, shared by the
// extrema handlers, log-sum-exp, sort/top-k and the meta kernels.
#pragma once
#include <Python.h>

#include <cstddef>
#include <string_view>

#include "aten/dispatch/dtype_tags.hpp"
#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace torch_c::aten {

// The maximum along `dim`, kept with size 1: NaN for a lane holding any NaN.
// Refuses (as engine errors) a dim not below the rank, an empty input and the
// 8-, 6- and 4-bit float types.
ondrel::Result<ondrel::Tensor> amax_keepdim(const ondrel::Tensor& t, std::size_t dim);
// amax_keepdim on the CPU, the engine's maximum on Metal; errors raised under `op`.
ondrel::Tensor amax_keepdim_anywhere(std::string_view op, const ondrel::Tensor& t, std::size_t dim);

// Values (the input's element type) and int64 positions of the maximum or
// minimum along `dim`, kept with size 1: the first NaN of a floating lane,
// else the first position of the extremum.
struct LaneExtrema {
  ondrel::Tensor values;
  ondrel::Tensor indices;
};
LaneExtrema lane_extrema(std::string_view op, const ondrel::Tensor& t, std::size_t dim, Tag dtype, bool minimum);

// The cached named-tuple type `name` with fields (values, indices); `cell`
// is the caller's once-filled slot. Borrowed.
PyObject* values_indices_type(PyObject** cell, const char* name);

}  // namespace torch_c::aten
