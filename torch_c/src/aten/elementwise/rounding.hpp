// Helpers of the absolute value, negation and rounding operators that other
// operator code shares.
#pragma once
#include <string_view>

#include "aten/dispatch/dtype_tags.hpp"
#include "ondrel/tensor.hpp"

namespace torch_c::aten {

// |x| of a signed integer tensor on its own device (the most negative value
// stays itself); unsigned tensors are returned as they are.
ondrel::Tensor integral_abs_on_device(std::string_view op, const ondrel::Tensor& x);
// The dtype of a negation, or upstream's refusal (bool, uint16/32/64).
Tag neg_result_tag(Tag t);
// Round half to even of a floating tensor, in its own element type; a zero
// result keeps the sign of its input.
ondrel::Tensor nearbyint_ties_even(std::string_view op, const ondrel::Tensor& x);

}  // namespace torch_c::aten
