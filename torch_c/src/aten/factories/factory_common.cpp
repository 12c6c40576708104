/*
 * Reads Python sizes and fill values and builds the tensors and scalars that fill_, multinomial
 * and their siblings start from. A number is first read into a FillNumber, then converted to the
 * dtype's storage type, and is either spread over a new block or handed out as one scalar. Both
 * routes share one conversion, so fill_ stores the same element whether it writes in place or
 * writes back a new block. Nothing here keeps state between calls, and failures leave as C++
 * exceptions.
 */
#include "aten/dispatch/promotion.hpp"
#include "aten/factories/factory_common.hpp"
#include <algorithm>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "aten/dispatch/host_values.hpp"
#include "objects/dtype.hpp"
#include "ondrel/cpu_backend/factories/ranges.hpp"
#include "python/err.hpp"
#include "tensor/reduced.hpp"
#include "tensor/tensor.hpp"
#include "tensor/tensor_util.hpp"

namespace torch_c::aten {

using ondrel::DType;
using ondrel::Result;
using ondrel::Tensor;

std::vector<std::size_t> size_list_arg(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                                       std::string_view name) {
  std::vector<int64_t> sizes = shape_arg(op, args, kwargs, pos, name);
  std::vector<std::size_t> out;
  out.reserve(sizes.size());
  for (int64_t s : sizes) {
    // Tested before the cast below, which would turn -1 into the largest std::size_t.
    if (s < 0)
      raise(PyExc_RuntimeError,
            "Trying to create tensor with negative dimension " + std::to_string(s) + ": " + python_list(sizes));
    out.push_back(static_cast<std::size_t>(s));
  }
  return out;
}

std::size_t checked_nbytes(const std::vector<std::size_t>& shape, Tag dtype) {
  // The Tag's number is reused as the TorchDType code, so the two must stay numbered alike.
  return tensor::checked_storage_bytes(
      shape, tensor::element_size(dtype::TorchDType(static_cast<dtype::TorchDType::Code>(dtype))), true);
}

void throw_alloc_failure(std::size_t nbytes) { err::raise(err::cpu_alloc_failure(nbytes)); }

std::size_t wrapped_count(const std::vector<std::size_t>& shape) {
  // Starting at 1 makes an empty shape count as one element, while a zero size makes the count 0.
  std::size_t n = 1;
  for (std::size_t s : shape) n *= s;
  return n;
}

bool is_int_fill(PyObject* value) {
  if (!PyLong_Check(value)) return false;
  // An int such as 2**63 sets this flag without raising, so it returns false with no Python error
  // pending.
  int overflow = 0;
  (void)PyLong_AsLongLongAndOverflow(value, &overflow);
  if (PyErr_Occurred()) throw PyErrSet{};
  return overflow == 0;
}

FillNumber fill_number(PyObject* value) {
  if (PyBool_Check(value)) return int64_t(value == Py_True ? 1 : 0);
  if (is_int_fill(value)) return int64_t(PyLong_AsLongLong(value));
  if (PyComplex_Check(value)) return complex_fill_real(value);
  // An int that gets here is too large for 64 bits: 2**63 becomes 9223372036854775808.0.
  double d = PyLong_Check(value) ? PyLong_AsDouble(value) : PyFloat_AsDouble(value);
  // -1.0 is also a legitimate value, so only the pending error tells failure apart.
  if (d == -1.0 && PyErr_Occurred()) throw PyErrSet{};
  return d;
}

PyRef meta_result(const std::vector<std::size_t>& shape, Tag dtype) {
  return tensor::create(tensor::PyTensorBase::meta(shape, dtype::TorchDType(static_cast<dtype::TorchDType::Code>(dtype))));
}

bool is_meta_label(const device::PyDevice& label) { return label.type == "meta"; }
bool is_vulkan_label(const device::PyDevice& label) { return label.type == "vulkan"; }

ondrel::Device engine_device_of(const device::PyDevice& label) { return tensor::engine_device(label); }

namespace {
double as_double(FillNumber v) {
  return std::holds_alternative<double>(v) ? std::get<double>(v) : static_cast<double>(std::get<int64_t>(v));
}
}  // namespace

namespace {

// The one element of a 0-d host tensor as an engine scalar of its type (none for a storage-only type).
template <class... T>
std::optional<ondrel::Scalar> scalar_among(const Tensor& one, std::variant<T...>*) {
  // The fold tries each T in turn and reads the element only where the dtype matches; without a
  // match the result stays empty.
  std::optional<ondrel::Scalar> out;
  ((one.dtype() == ondrel::WithDType<T>::dtype && !out ? (out = ondrel::Scalar(one.to_scalar<T>().value()), 0) : 0),
   ...);
  return out;
}

std::optional<ondrel::Scalar> scalar_of(const Tensor& one) {
  if (one.rank() != 0 || !one.device().is_cpu()) return std::nullopt;
  // The null pointer only lets T... be deduced from the variant and is never dereferenced.
  return scalar_among(one, static_cast<ondrel::Scalar::Value*>(nullptr));
}

}  // namespace

namespace {

// The value over `shape` (zero-dimensional for none) in the storage type:
// integer storage takes it truncated toward zero, floating storage as a
// 64-bit float.
Tensor converted_full(std::string_view op, DType storage, FillNumber value,
                      std::optional<std::vector<std::size_t>> shape, const ondrel::Device& device) {
  // Relies on the enumerator order: integer storage types must not come after I64.
  bool integer = storage <= DType::I64;
  int64_t as_int = 0;
  if (integer && std::holds_alternative<double>(value))
    as_int = ondrel::cpu::truncate_saturating_i64(std::get<double>(value));
  else if (std::holds_alternative<int64_t>(value))
    as_int = std::get<int64_t>(value);
  if (integer) return ew::ok(op, host_full(as_int, storage, std::move(shape), device));
  // An integer also passes through double here, so 9007199254740993 is stored as 9007199254740992
  // even in F64.
  return ew::ok(op, host_full(as_double(value), storage, std::move(shape), device));
}

// Compares before any truncation, so 0.5 gives 1 rather than 0.
uint8_t bool_byte(FillNumber value) { return as_double(value) != 0.0 ? 1 : 0; }

}  // namespace

std::optional<ondrel::Scalar> fill_element(std::string_view op, Tag dtype, FillNumber value) {
  if (dtype == tag::kBool) return ondrel::Scalar(bool_byte(value));
  DType storage = storage_for(op, dtype, ondrel::Device::Kind::Cpu);
  // Passing no shape yields the zero-dimensional CPU tensor that scalar_of requires.
  return scalar_of(converted_full(op, storage, value, std::nullopt, ondrel::Device::cpu()));
}

Tensor filled_block(std::string_view op, Tag dtype, std::vector<std::size_t> shape, const ondrel::Device& device,
                    FillNumber value) {
  if (dtype == tag::kBool) return ew::ok(op, Tensor::full(bool_byte(value), ondrel::Shape(std::move(shape)), device));
  DType storage = storage_for(op, dtype, device.kind());
  if (!device.is_cpu() || wrapped_count(shape) <= 1) return converted_full(op, storage, value, std::move(shape), device);
  // The value converted once to the storage type (as converting every
  // element would), then stored over the shape.
  Tensor one = converted_full(op, storage, value, std::nullopt, device);
  if (std::optional<ondrel::Scalar> element = scalar_of(one)) {
    ondrel::Shape wide(std::move(shape));
    // The block is uninitialised until const_set has covered its whole contiguous layout, so it
    // becomes a tensor only after the status check.
    ondrel::Storage block = ew::ok(op, device.alloc_uninit(wide, storage));
    ondrel::Status st = block.const_set(*element, ondrel::Layout::contiguous(wide));
    if (!st.ok()) err::raise(err::ondrel_err(op, std::move(st).error()));
    return Tensor::from_storage(std::move(block), std::move(wide), ondrel::BackpropOp::none(), false);
  }
  // Reached when the storage type has no engine scalar: the single element is broadcast, then
  // contiguous() lays it out in full.
  Tensor wide = ew::ok(op, one.broadcast_as(ondrel::Shape(std::move(shape))));
  return ew::ok(op, wide.contiguous());
}

}  // namespace torch_c::aten
