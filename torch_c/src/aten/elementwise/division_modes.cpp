// Division with a rounding mode, floor division, Python-style remainder and
// fmod. Both operands are converted to the result's storage type and
// broadcast as views; the engine combines them element by element in that
// type (exact 64-bit integers, a zero divisor raising "ZeroDivisionError";
// IEEE float64 with floor and truncating division rounding every
// intermediate to the result's precision; for bfloat16 and float16 with one
// divisor value, a number or a one-element tensor, to float32's, as upstream
// divides by a scalar there) into a new tensor on the dividend's device.
#include <cmath>
#include <optional>
#include <string>

#include "ondrel/cpu_backend/binary/division_modes.hpp"
#include "aten/dispatch/key_lists.hpp"

#include "aten/elementwise/arith.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion.hpp"
#include "python/gil.hpp"
#include "tensor/reduced.hpp"

namespace torch_c::aten {
namespace {

using ondrel::DType;
using ondrel::Tensor;
using tensor::PyTensorBase;

using DivOp = ondrel::cpu::DivisionMode;
constexpr DivOp kRemainder = DivOp::Remainder;
constexpr DivOp kFmod = DivOp::Fmod;
constexpr DivOp kTrunc = DivOp::Trunc;
constexpr DivOp kFloor = DivOp::Floor;
enum Form : uint32_t { kTensorForm = 0, kScalarForm = 1 };

// A divisor scalar in the result's kind: `f` for a floating result, `i` for
// an integer one.
struct DivModeScalar {
  double f = 0;
  int64_t i = 0;
};

// The dividend combined with the divisor by the engine, on the dividend's
// device; a zero integer divisor raises.
Tensor divmode_combined(std::string_view op, DivOp o, const Tensor& a, const Tensor& b, FloatNarrower n,
                const ondrel::Device& device) {
  bool zero = false;
  Tensor ha = ew::on_host(op, a), hb = ew::on_host(op, b);
  auto r = on_own_handles(
      ha.elem_count(),
      [&](const Tensor& x, const Tensor& y) { return ondrel::cpu::divide_by_mode(o, x, y, n, zero); }, ha, hb);
  if (zero) raise(PyExc_RuntimeError, "ZeroDivisionError");
  return ew::placed(op, ew::ok(op, std::move(r)), device);
}

// The same with one divisor value for every element.
Tensor divmode_combined(std::string_view op, DivOp o, const Tensor& a, const DivModeScalar& b, FloatNarrower n,
                const ondrel::Device& device) {
  bool zero = false;
  Tensor ha = ew::on_host(op, a);
  auto r = on_own_handles(
      ha.elem_count(), [&](const Tensor& x) { return ondrel::cpu::divide_by_mode(o, x, b.f, b.i, n, zero); }, ha);
  if (zero) raise(PyExc_RuntimeError, "ZeroDivisionError");
  return ew::placed(op, ew::ok(op, std::move(r)), device);
}

const char* kernel_name(DivOp o) {
  switch (o) {
    case kRemainder: return "remainder_cpu";
    case kFmod: return "fmod_cpu";
    case kTrunc: return "div_trunc_cpu";
    default: return "div_floor_cpu";
  }
}

// The tensor in the storage type, as a view broadcast to `shape`.
Tensor read_as(std::string_view op, const Tensor& t, DType storage, const std::vector<std::size_t>& shape) {
  Tensor c = ew::ok(op, reduced::to_dtype(t, storage));
  return ew::ok(op, c.broadcast_as(ondrel::Shape(std::vector<std::size_t>(shape))));
}

// The divisor scalar as one value of the result dtype.
DivModeScalar scalar_divisor(const ScalarArg& s, Tag result, FloatNarrower n) {
  if (is_float_kind(result)) return {.f = n(ew::scalar_f64(s))};
  int64_t v = std::holds_alternative<int64_t>(s) ? std::get<int64_t>(s) : static_cast<int64_t>(std::trunc(
                                                                               std::get<double>(s)));
  return {.i = int_narrower(result)(v)};
}

constexpr const char* kBoolLadder =
    ": a torch.bool tensor with a numeric scalar promotes through a fast-path ladder keyed on the scalar's Python "
    "type (int64 for an int, float32 for a float, and upstream raises for a bool), which is not implemented in "
    "torch._C shim";

// The pipeline shared by remainder, fmod and division with a rounding mode.
PyRef divide_pipeline(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t form, DivOp o) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  const Tensor& x = self.tensor();
  Tag result;
  std::vector<std::size_t> shape;
  std::optional<Tensor> divisor;
  ScalarArg scalar;
  if (form == kTensorForm) {
    PyTensorBase other = tensor_arg(op, args, kwargs, 1, "other");
    // A bool operand promotes as any other; only a bool result has no kernel.
    result = operand_dtype(op, self, other);
    if (result == tag::kBool) ew::kernel_refusal(kernel_name(o), tag::kBool);
    shape = broadcast_shape(op, x.dims(), other.tensor().dims());
    divisor = other.tensor();
  } else {
    scalar = scalar_meeting(op, args, kwargs, 1, "other", ew::tag_of(self));
    if (!ew::has_value(scalar)) throw missing(op, "other");
    if (ew::tag_of(self) == tag::kBool) err::raise(err::not_implemented(std::string(op) + kBoolLadder));
    result = ew::tag_of(self);
    if (ew::is_float_scalar(scalar) && !is_float_kind(result)) result = ew::default_float();
    shape = x.dims();
  }
  ew::refuse_wide_unsigned(kernel_name(o), result);
  DType storage = ew::storage_of(op, result);
  FloatNarrower n = float_narrower(result);
  if ((o == kTrunc || o == kFloor) && ew::is_reduced(storage) && (form == kScalarForm || divisor->elem_count() == 1))
    n = float_narrower(tag::kFloat32);
  Tensor a = read_as(op, x, storage, shape);
  // A zero-dimensional divisor of a float16/bfloat16 division with a
  // rounding mode divides with its own value in float32, as a number does.
  if (divisor && (o == kTrunc || o == kFloor) && ew::is_reduced(storage))
    if (std::optional<double> v = zero_dim_value(op, *divisor))
      return finish(divmode_combined(op, o, a, DivModeScalar{.f = n(*v)}, n, x.device()), result);
  if (divisor) return finish(divmode_combined(op, o, a, read_as(op, *divisor, storage, shape), n, x.device()), result);
  return finish(divmode_combined(op, o, a, scalar_divisor(scalar, result, n), n, x.device()), result);
}

PyRef remainder_op(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t form) {
  return divide_pipeline(op, args, kwargs, form, kRemainder);
}

PyRef fmod_op(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t form) {
  return divide_pipeline(op, args, kwargs, form, kFmod);
}

PyRef div_mode(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t form) {
  PyRef mode = optional(args, kwargs, 2, "rounding_mode");
  if (!mode || mode.get() == Py_None) return true_division(op, args, kwargs, form == kTensorForm);
  if (!PyUnicode_Check(mode.get()))
    raise(PyExc_TypeError, std::string(op) + ": argument 'rounding_mode' must be None, 'trunc' or 'floor', got " +
                               ew::type_name(mode.get()));
  std::string m = str_of(mode.get());
  if (m != "trunc" && m != "floor")
    raise(PyExc_RuntimeError,
          "div expected rounding_mode to be one of None, 'trunc', or 'floor' but found '" + m + "'");
  return divide_pipeline(op, args, kwargs, form, m == "trunc" ? kTrunc : kFloor);
}

// Floor division by a tensor or a number. A tensor divisor broadcasts with
// the dividend as in every other binary operator.
PyRef floor_divide_impl(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  PyRef other_obj = required(op, args, kwargs, 1, "other");
  const Tensor& x = self.tensor();
  Tag own = ew::tag_of(self);
  if (tensor::is_tensor(other_obj.get())) {
    Tag theirs = ew::tag_of_object(other_obj.get());
    if (own == tag::kBool && theirs == tag::kBool) ew::kernel_refusal("div_floor_cpu", tag::kBool);
    PyTensorBase other = tensor::borrow(other_obj.get())->payload_copy();
    Tag result = operand_dtype(op, self, other);
    ew::refuse_wide_unsigned("div_floor_cpu", result);
    std::vector<std::size_t> shape = broadcast_shape(op, x.dims(), other.tensor().dims());
    DType storage = ew::storage_of(op, result);
    Tensor a = read_as(op, x, storage, shape);
    const bool one_divisor = ew::is_reduced(storage) && other.tensor().elem_count() == 1;
    FloatNarrower n = one_divisor ? float_narrower(tag::kFloat32) : float_narrower(result);
    if (ew::is_reduced(storage))
      if (std::optional<double> v = zero_dim_value(op, other.tensor()))
        return finish(divmode_combined(op, kFloor, a, DivModeScalar{.f = n(*v)}, n, x.device()), result);
    Tensor b = read_as(op, other.tensor(), storage, shape);
    return finish(divmode_combined(op, kFloor, a, b, n, x.device()), result);
  }
  if (own == tag::kBool && PyBool_Check(other_obj.get())) ew::kernel_refusal("div_floor_cpu", tag::kBool);
  ScalarArg s = scalar_meeting(op, args, kwargs, 1, "other", own);
  if (!ew::has_value(s)) throw missing(op, "other");
  Tag result;
  if (ew::is_float_scalar(s)) result = is_float_kind(own) ? own : ew::default_float();
  else result = own == tag::kBool ? tag::kInt64 : own;
  ew::refuse_wide_unsigned("div_floor_cpu", result);
  DType storage = ew::storage_of(op, result);
  FloatNarrower n = ew::is_reduced(storage) ? float_narrower(tag::kFloat32) : float_narrower(result);
  DivModeScalar b = [&]() -> DivModeScalar {
    if (is_float_kind(result)) return {.f = n(ew::scalar_f64(s))};
    // The divisor is first converted to the dividend's type, wrapping (so a
    // divisor that wraps to 0 divides by zero).
    return {.i = int_narrower(result)(std::get<int64_t>(s))};
  }();
  Tensor a = read_as(op, x, storage, std::vector<std::size_t>(x.dims()));
  return finish(divmode_combined(op, kFloor, a, b, n, x.device()), result);
}

PyRef floor_divide_scalar(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel) {
  PyRef other = required(op, args, kwargs, 1, "other");
  if (tensor::is_tensor(other.get()))
    raise(PyExc_TypeError, std::string(op) +
                               ": argument 'other' must be a Scalar, not a Tensor -- a tensor divisor is " +
                               std::string(keys::floor_divide));
  return floor_divide_impl(op, args, kwargs, sel);
}

}  // namespace

std::span<const OpRow> division_mode_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.div.Tensor_mode", .fn = div_mode,
        .sel = kTensorForm, .meta = MetaStride::Elementwise, .float8 = "div_cpu", .readback = HostReadback::Refused, .grad_fn = "DivBackward2", .layout_numbers = true},
      {.key = "aten.div.Scalar_mode", .fn = div_mode,
        .sel = kScalarForm, .meta = MetaStride::Elementwise, .float8 = "div_cpu_reduced_float", .readback = HostReadback::Refused, .grad_fn = "DivBackward2", .layout_numbers = true},
      {.key = "aten.floor_divide.default", .fn = floor_divide_impl,
        .meta = MetaStride::Elementwise, .float8 = "div_floor_cpu", .readback = HostReadback::Refused,
        .readback_dtypes = "float32, float16, bfloat16, float64, int64, int32, int8", .grad_fn = "NotImplemented"},
      {.key = "aten.floor_divide.Scalar", .fn = floor_divide_scalar,
        .meta = MetaStride::Elementwise, .float8 = "div_floor_cpu_reduced_float", .readback = HostReadback::Refused,
        .readback_dtypes = "float32, float16, bfloat16, float64, int64, int32, int8, bool", .grad_fn = "NotImplemented",
        .layout_numbers = true},
      {.key = "aten.remainder.Tensor", .fn = remainder_op,
        .sel = kTensorForm, .meta = MetaStride::Elementwise, .float8 = "remainder_cpu", .readback = HostReadback::Refused, .layout_numbers = true},
      {.key = "aten.remainder.Scalar", .fn = remainder_op,
        .sel = kScalarForm, .meta = MetaStride::Elementwise, .float8 = "remainder_cpu", .readback = HostReadback::Refused, .layout_numbers = true},
      {.key = "aten.fmod.Tensor", .fn = fmod_op,
        .sel = kTensorForm, .meta = MetaStride::Elementwise, .float8 = "fmod_cpu", .readback = HostReadback::Refused, .layout_numbers = true},
      {.key = "aten.fmod.Scalar", .fn = fmod_op,
        .sel = kScalarForm, .meta = MetaStride::Elementwise, .float8 = "fmod_cpu", .readback = HostReadback::Refused, .layout_numbers = true},
  };
  return kRows;
}

}  // namespace torch_c::aten
