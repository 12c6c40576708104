// The operands the direct arithmetic and updates accept: a plain dense CPU
// float32 or float64 tensor (direct_gate.hpp's conditions, under its own
// tag), and a Python float or int as the value it takes in a computation of
// the tensor's type.
#pragma once
#include <Python.h>

#include <cfloat>
#include <cmath>
#include <optional>

#include "aten/dispatch/direct_gate.hpp"

namespace torch_c::aten::direct {

// `o` as a direct operand of float32 or float64 (under its own tag), or none;
// `receiver`: the receiver of an in-place update, which may be a Parameter.
inline std::optional<DirectOperand> float_operand(PyObject* o, bool receiver = false) {
  std::optional<DirectOperand> a = direct_operand(o, receiver);
  if (!a) return std::nullopt;
  const bool f32 = a->self->dtype() == tensor::TorchDType::Float32 && a->x.dtype() == ondrel::DType::F32;
  const bool f64 = a->self->dtype() == tensor::TorchDType::Float64 && a->x.dtype() == ondrel::DType::F64;
  if (!f32 && !f64) return std::nullopt;
  return a;
}

// `o` as a direct operand of an optimiser update: float32 or float64 as
// float_operand, or float16/bfloat16 (whose update computes in float32).
inline std::optional<DirectOperand> update_operand(PyObject* o, bool receiver = false) {
  std::optional<DirectOperand> a = direct_operand(o, receiver);
  if (!a) return std::nullopt;
  const tensor::TorchDType t = a->self->dtype();
  const ondrel::DType d = a->x.dtype();
  const bool ok = (t == tensor::TorchDType::Float32 && d == ondrel::DType::F32) ||
                  (t == tensor::TorchDType::Float64 && d == ondrel::DType::F64) ||
                  (t == tensor::TorchDType::BFloat16 && d == ondrel::DType::BF16) ||
                  (t == tensor::TorchDType::Float16 && d == ondrel::DType::F16);
  if (!ok) return std::nullopt;
  return a;
}

// A Python float or int as the value it takes in a computation of type `d`,
// or none when it is anything else or would not enter exactly.
inline std::optional<double> plain_scalar(PyObject* o, ondrel::DType d) {
  if (PyFloat_CheckExact(o)) {
    const double v = PyFloat_AsDouble(o);
    if (!std::isfinite(v) || (d == ondrel::DType::F32 && std::fabs(v) > static_cast<double>(FLT_MAX)))
      return std::nullopt;
    return v;
  }
  if (PyLong_CheckExact(o)) {
    int overflow = 0;
    const long long i = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (i == -1 && PyErr_Occurred()) return PyErr_Clear(), std::nullopt;
    const long long limit = d == ondrel::DType::F32 ? (1LL << 24) : (1LL << 53);
    if (overflow || i > limit || i < -limit) return std::nullopt;
    return static_cast<double>(i);
  }
  return std::nullopt;
}

}  // namespace torch_c::aten::direct
