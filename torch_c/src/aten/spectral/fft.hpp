// The one-axis passes the FFT and STFT operators are built from (the row
// transforms are the engine's).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "aten/dispatch/dtype_tags.hpp"
#include "ondrel/tensor.hpp"

namespace torch_c::aten {

// The scale of a pass over n points for a normalisation code:
// 0 none, 1 1/sqrt(n), 2 1/n; RuntimeError for any other code.
double fft_norm_factor(std::string_view label, int64_t code, std::size_t n);

// Real-to-complex pass over `axis` of x (its n points give n/2 + 1
// coefficients when one-sided, n otherwise) as real and imaginary planes of
// `dtype`.
std::pair<ondrel::Tensor, ondrel::Tensor> fft_pass_r2c(std::string_view label, const ondrel::Tensor& x,
                                                       std::size_t axis, bool onesided, int64_t code,
                                                       ondrel::DType dtype);

// "expected scalar type Double but found {}".
std::string fft_reduced_float_refusal(Tag t);

}  // namespace torch_c::aten
