// The float8 refusals that depend on a call's arguments, named on the rows of
// their keys (`.float8_gate = float8_pow_scalar`); a key refused for float8
// whatever its arguments names upstream's kernel in its row's `.float8`.
#pragma once
#include <Python.h>

#include <string_view>

#include "aten/dispatch/scans.hpp"

namespace torch_c::aten {

// NotImplementedError "\"{kernel}\" not implemented for 'Float8_e4m3fn'".
[[noreturn]] void float8_refusal(std::string_view kernel);

// Each refuses the call when its operands are float8 and its arguments reach
// an upstream kernel without float8; returns otherwise. An argument that
// cannot be read is left for the handler to report.
// The dispatcher asks them only when the scan found a float8 operand.
void float8_pow_scalar(std::string_view op, PyObject* args, PyObject* kwargs, const OperandScan& scan);
void float8_pow_tensor_scalar(std::string_view op, PyObject* args, PyObject* kwargs, const OperandScan& scan);
void float8_matmul(std::string_view op, PyObject* args, PyObject* kwargs, const OperandScan& scan);
void float8_adaptive_avg_pool1d(std::string_view op, PyObject* args, PyObject* kwargs, const OperandScan& scan);
// Products and quotients by a tensor: a zero-dimensional `other` takes
// upstream's scalar kernel, which has no float8 either way.
void float8_mul_tensor(std::string_view op, PyObject* args, PyObject* kwargs, const OperandScan& scan);
void float8_div_tensor(std::string_view op, PyObject* args, PyObject* kwargs, const OperandScan& scan);

}  // namespace torch_c::aten
