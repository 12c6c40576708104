// Helpers shared by the derivative rules (rules_*.cpp).
#pragma once

#include <string>

#include "autograd/derivative.hpp"

namespace torch_c::autograd {

// NotImplementedError "torch._C tape: <text>": a case the rule does not cover.
[[noreturn]] void refuse(const std::string& text);
// A gradient reached a statistic the op returns only for its backward's use.
[[noreturn]] void saved_statistic(const char* op, const char* name);
// Elements start..end of dimension `dim` (a slice of step 1).
PyRef narrow(PyRef t, int64_t dim, int64_t start, int64_t end);
PyRef contiguous(PyRef t);
// sum over `axes` keeping them, divided by m.
PyRef mean_over(PyRef v, const Shape& axes, double m);
// The gradient of the first result, or the "missing grad" refusal.
PyRef grad0(const RuleCtx& c);
// An input's gradient in the input's memory format, as upstream's kernels
// write it: channels-last for a 4-D or 5-D input whose strides look so,
// whatever layout the incoming gradient has.
PyRef in_input_format(PyRef g, PyObject* input);
// A convolution's input or weight gradient in the layout upstream's kernels
// write it: the forward result's, channels-last where the input or the
// weight looks so, as it comes otherwise.
PyRef in_convolution_format(PyRef g, PyObject* input, PyObject* weight);

// rules_complex.cpp: the conjugate of a value and its real part (a real
// value is its own).
PyRef conj(PyRef v);
PyRef real_part(PyRef v);

}  // namespace torch_c::autograd
