// The one scan of a call's tensor operands, made before any gate decides:
// every fact the dispatcher's gates read (the call's device, float8 and other
// float operands, the mps scalars and integer types, bool operands whose bytes
// may need reading, complex pairs, row-major layouts, one-dimensional
// operands) is gathered in one walk into an OperandScan, and the gates read
// that record in their fixed order.
#pragma once
#include <Python.h>

#include <array>
#include <cstdint>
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
  bool same_as(const Where& o) const;
};

// The walk visits the positional arguments, then the keyword values; a list
// or tuple is entered one level and left at its first element that is not a
// tensor. A tensor passed on its own (not in a list) is a "direct" operand.
struct OperandScan {
  // The first operand's device, and the first operand on another one.
  std::optional<Where> where;
  std::optional<Where> elsewhere;
  // float8_e4m3fn operands and operands of another float dtype, each with or
  // without dimensions.
  bool float8 = false, float8_dims = false, other_float = false, other_float_dims = false;
  // The first direct mps or vulkan operand, and whether a direct dense
  // zero-dimensional CPU tensor stands beside it (a scalar to every device).
  PyObject* first_device = nullptr;
  bool cpu_scalar = false;
  // I16 and I32 among the dense operands, in first-seen order.
  std::array<ondrel::DType, 2> mps_ints{};
  uint8_t mps_int_count = 0;
  // A direct dense CPU bool operand with elements (its bytes may need reading).
  bool cpu_bool = false;
  // Argument 0 (or keyword "self") and argument 1 (or keyword "other") are
  // complex pairs.
  bool self_complex = false, other_complex = false;
  // Every direct dense operand laid out with exactly row-major strides.
  bool row_major = true;
  // Direct tensor operands seen, and whether every one is one-dimensional.
  bool direct_seen = false, direct_one_dim = true;

  // float8 operands and no other float operand that takes part beside them: a
  // zero-dimensional float of another type does not beside a float8 tensor
  // with dimensions (the result stays float8).
  bool float8_only_floats() const { return float8_dims ? !other_float_dims : float8 && !other_float; }
  std::vector<ondrel::DType> mps_int_dtypes() const { return {mps_ints.begin(), mps_ints.begin() + mps_int_count}; }
};

// Scans the operands of a call in one walk.
OperandScan scan_operands(PyObject* args, PyObject* kwargs);

// Raises the device-mismatch RuntimeError the scan found, unless
// `any_device_source` (the row's fact: the operator takes its source from any
// device itself).
void refuse_mixed_devices(std::string_view op, bool any_device_source, const OperandScan& scan);

// A call's operands with every direct dense zero-dimensional CPU tensor (a
// scalar to every device) moved to the device of its first mps or vulkan operand,
// except the receiver of an in-place operator. Called when the scan found
// both and the operator does not take its source from any device itself.
struct HoistedOperands {
  PyRef args;    // a new tuple
  PyRef kwargs;  // a new dictionary, or null when the call had none
};
HoistedOperands cpu_scalars_to_device(std::string_view op, const OperandScan& scan, PyObject* args, PyObject* kwargs);

}  // namespace torch_c::aten
