// Scans over a call's tensor operands, made before any handler binds them:
// the one device of the call, float8-only operands, the int16/int32 types of a
// failed Metal call, a complex first argument, one-dimensional operands.
#pragma once
#include <Python.h>

#include <optional>
#include <string_view>
#include <vector>

#include "ondrel/device.hpp"
#include "ondrel/dtype.hpp"
#include "python/py.hpp"

namespace torch_c::aten {

// The device class of a call's tensor operands.
struct Where {
  enum class Kind : uint8_t { Engine, Meta, Vulkan };
  Kind kind = Kind::Engine;
  ondrel::Device device;  // for Kind::Engine
  // "cpu", "mps:0", "cuda:0", "meta", "vulkan".
  std::string name() const;
};

// Visits one argument of a call for the device scan, updating `where`.
// Raises the device-mismatch RuntimeError, unless `any_device_source` (the
// row's fact: the operator takes its source from any device itself).
void scan_for_device(std::string_view op, bool any_device_source, std::optional<Where>& where, PyObject* item);
// Whether `x` was a tensor operand; raises on a device mismatch.
bool visit_for_device(std::string_view op, bool any_device_source, std::optional<Where>& where, PyObject* x);

// A call's operands with every dense zero-dimensional CPU tensor (a scalar to
// every device) moved to the device of its first mps operand, except the
// receiver of an in-place operator; nothing when there is none to move, or
// when the operator takes its source from any device itself.
struct HoistedOperands {
  PyRef args;    // a new tuple
  PyRef kwargs;  // a new dictionary, or null when the call had none
};
std::optional<HoistedOperands> cpu_scalars_to_metal(std::string_view op, bool any_device_source, PyObject* args,
                                                    PyObject* kwargs);

// float8_e4m3fn operands and no other floating operand.
bool float8_only_floats(PyObject* args, PyObject* kwargs);
// I16 and I32 among the dense operands, in first-seen order.
std::vector<ondrel::DType> mps_int_dtypes_among(PyObject* args, PyObject* kwargs);
// Argument 0 (or keyword "self") is a complex-pair tensor.
bool first_arg_is_complex(PyObject* args, PyObject* kwargs);

struct OneDimScan {
  bool seen = false;
  bool all_one_dim = true;
};
OneDimScan all_operands_are_1d(PyObject* args, PyObject* kwargs);

}  // namespace torch_c::aten
