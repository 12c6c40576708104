// One-axis Fourier passes over tensors: the operand's planes are read with
// the axis innermost as float64 rows, the rows are transformed (fft.hpp) and
// the results come back as planes of the requested element type on the
// operand's device, viewed in the operand's axis order (the transformed axis
// innermost in memory).
#pragma once
#include <cstddef>

#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

struct FftPlanes {
  Tensor re, im;
};

// Complex-to-complex over `axis` of the planes re/im (same shape), scaled by
// `factor`; results in re's element type.
Result<FftPlanes> fft_pass_c2c(const Tensor& re, const Tensor& im, std::size_t axis, bool inverse, double factor);

// Real-to-complex over `axis` of x: the first f coefficients of each row,
// scaled by `factor`, as planes of `dtype`.
Result<FftPlanes> fft_pass_r2c(const Tensor& x, std::size_t axis, std::size_t f, double factor, DType dtype);

// Complex-to-real over `axis` of the Hermitian planes re/im: a real signal of
// n points along the axis, scaled by `factor`, in re's element type.
Result<Tensor> fft_pass_c2r(const Tensor& re, const Tensor& im, std::size_t axis, std::size_t n, double factor);

}  // namespace ondrel::cpu
