// Softmax, softmax that zeroes fully masked slices, and log-softmax along one
// dimension: the engine's softmax rows (ondrel/cpu_backend/softmax/softmax.hpp) on
// the CPU, its one-launch kernel (ondrel/metal_backend/metal_softmax.hpp) on
// Metal. Half and 8-bit floats are computed in float32 and rounded once
// (a half softmax along any dimension but the last rounds its exponentials
// first); float64 in double.
#include "aten/reductions/direct_softmax.hpp"

#include <optional>
#include <string>

#include "aten/dispatch/binding.hpp"
#include "aten/elementwise/direct_scalar.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/reductions/reduce_support.hpp"
#include "ondrel/cpu_backend/softmax/softmax.hpp"
#include "ondrel/metal_backend/metal_softmax.hpp"
#include "tensor/reduced.hpp"
#include "tensor/tensor_util.hpp"
#include "autograd/rules/rules.hpp"
#include "vulkan/vk_entries.hpp"

namespace torch_c::aten::red {
namespace {

using ondrel::DType;
using ondrel::Tensor;

using ondrel::cpu::SoftmaxKind;

// The result of an empty input: a fresh row-major tensor of its shape in
// `storage`, whatever the input's strides (an expanded or transposed empty
// input is not handed back with its own layout).
Tensor empty_result(std::string_view op, const Tensor& input, DType storage) {
  return ok(op, Tensor::zeros_impl(input.shape(), storage, input.device(), false));
}

// Softmax of a Metal tensor: the engine's one-launch kernel, computing in
// float32 and rounding the quotients to `storage` (the device has no float64). Types
// the kernel does not take are converted to float32 first and the result
// rounded to `storage` after. In the safe form a slice whose elements are all
// -inf gives zeros. `round_to` as the engine's softmax on the host takes it:
// a half type there rounds the exponentials to it before the division.
Tensor softmax_on_metal(std::string_view op, const Tensor& input, std::size_t dim, DType storage, bool safe,
                        DType round_to) {
  if (input.rank() == 0) {
    const DType one[] = {storage};
    return ok(op, host_const(1.0, one, input.device()));
  }
  if (input.elem_count() == 0) return empty_result(op, input, storage);
  const DType own = input.dtype();
  if (own == storage && (own == DType::F32 || own == DType::F16 || own == DType::BF16))
    return ok(op, ondrel::metal_softmax(input, dim, safe, is_half(round_to) && round_to == own));
  Tensor t = ok(op, reduced::to_dtype(input, DType::F32));
  return ok(op, reduced::to_dtype(ok(op, ondrel::metal_softmax(t, dim, safe, false)), storage));
}

// The engine's rows over a float32 or float64 CPU tensor, of its type.
Tensor on_host(std::string_view op, const Tensor& x, std::size_t dim, SoftmaxKind kind, DType round_to) {
  return ok(op, on_own_handles(
                    x.elem_count(), [&](const Tensor& own) { return ondrel::cpu::softmax(own, dim, kind, round_to); }, x));
}

// The normalised tensor in `storage` on the input's device; `round_to` as
// the engine's softmax takes it.
Tensor softmax_on_host(std::string_view op, const Tensor& input, std::size_t dim, DType storage, SoftmaxKind kind,
                       DType round_to) {
  if (input.device().is_metal() && kind != SoftmaxKind::Log)
    return softmax_on_metal(op, input, dim, storage, kind == SoftmaxKind::Safe, round_to);
  if (input.elem_count() == 0) return empty_result(op, input, storage);
  // Contiguous bfloat16 and float16 slices along the last dimension: widened,
  // taken and narrowed row by row in one pass.
  if (input.device().is_cpu() && input.dtype() == storage && (storage == DType::BF16 || storage == DType::F16) &&
      input.rank() > 0 && dim + 1 == input.rank() && input.is_contiguous())
    return ok(op, on_own_handles(
                      input.elem_count(),
                      [&](const Tensor& own) { return ondrel::cpu::softmax_reduced_last(own, kind, round_to); }, input));
  // A float32 or float64 CPU input of the result's type is taken as it is.
  if (input.device().is_cpu() && input.dtype() == storage && (storage == DType::F32 || storage == DType::F64))
    return on_host(op, input, dim, kind, round_to);
  Tensor x = ok(op, reduced::to_dtype(input, storage));
  if (!x.device().is_cpu()) x = ok(op, x.to_device(ondrel::Device::cpu()));
  x = ok(op, reduced::to_dtype(x, x.dtype() == DType::F64 ? DType::F64 : DType::F32));
  Tensor r = on_host(op, x, dim, kind, round_to);
  if (!input.device().is_cpu()) r = ok(op, r.to_device(input.device()));
  return ok(op, reduced::to_dtype(r, storage));
}

void refuse_half_to_float(std::string_view op, PyObject* args, PyObject* kwargs) {
  std::optional<bool> h = bool_arg(op, args, kwargs, 2, "half_to_float");
  if (!h) throw missing(op, "half_to_float");
  if (*h) raise(PyExc_RuntimeError, "softmax with half to float conversion is not supported on CPU");
}

// Whether `dim` names the last dimension (a 0-dim input has only that one).
bool along_last(const Tensor& t, int64_t dim) {
  const int64_t r = static_cast<int64_t>(t.rank());
  return r == 0 || dim == r - 1 || dim == -1;
}

// Along any dimension but the last, a softmax of a half type (float16,
// bfloat16) rounds its exponentials to that type before dividing them by
// their unrounded sum, as upstream's kernel for inner dimensions stores them
// in the result first; along the last the quotient is rounded once.
DType exps_rounded_to(const Tensor& t, int64_t dim, DType storage) {
  return !along_last(t, dim) && is_half(storage) ? storage : DType::F32;
}

int64_t required_dim(std::string_view op, PyObject* args, PyObject* kwargs) {
  std::optional<int64_t> d = dim_arg(op, args, kwargs, 1, "dim");
  if (!d) throw missing(op, "dim");
  return *d;
}

PyRef softmax_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  tensor::PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  int64_t dim = required_dim(op, args, kwargs);
  refuse_half_to_float(op, args, kwargs);
  Tag own = tag_of(self);
  const Tensor& t = self.tensor();
  // The dimension is checked first; an empty input of any dtype gives an
  // empty result of its dtype.
  std::size_t d = normalise_dim(op, dim, t.rank());
  if (!is_float_kind(own) && t.elem_count() != 0)
    refuse_dtype(along_last(t, dim) ? "softmax_lastdim_kernel_impl" : "softmax_kernel_impl", own);
  const DType storage = storage_of(op, own);
  return finish(softmax_on_host(op, t, d, storage, SoftmaxKind::Softmax, exps_rounded_to(t, dim, storage)), own);
}

PyRef safe_softmax_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  tensor::PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  int64_t dim = required_dim(op, args, kwargs);
  std::optional<Tag> dtype = dtype_arg(op, args, kwargs, 2, "dtype");
  Tensor t = self.tensor();
  Tag work = tag_of(self);
  if (dtype) {
    t = ok(op, reduced::to_dtype(t, storage_of(op, *dtype)));
    work = *dtype;
  }
  std::size_t d = normalise_dim(op, dim, t.rank());
  if (!is_float_kind(work) && t.elem_count() != 0)
    refuse_dtype(along_last(t, dim) ? "softmax_lastdim_kernel_impl" : "softmax_kernel_impl", work);
  const DType storage = storage_of(op, work);
  return finish(softmax_on_host(op, t, d, storage, SoftmaxKind::Safe, exps_rounded_to(t, dim, storage)), work);
}

PyRef log_softmax_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  tensor::PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  int64_t dim = required_dim(op, args, kwargs);
  refuse_half_to_float(op, args, kwargs);
  const Tensor& t = self.tensor();
  std::size_t d = normalise_dim(op, dim, t.rank());
  bool last = t.rank() == 0 || d + 1 == t.rank();
  Tag own = tag_of(self);
  if (!is_float_kind(own) && t.elem_count() != 0)
    refuse_dtype(last ? "log_softmax_lastdim_kernel_impl" : "log_softmax_kernel_impl", own);
  DType storage = storage_of(op, own);
  DType round_to = last && is_half(storage) ? storage : DType::F32;
  return finish(softmax_on_host(op, t, d, storage, SoftmaxKind::Log, round_to), own);
}

}  // namespace

std::span<const OpRow> softmax_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten._softmax.default", .fn = softmax_default, .float8 = "softmax_lastdim_kernel_impl", .rule = autograd::softmax_rule, .rule_skips_operands = true, .vulkan = vulkan::entry::softmax_lastdim},
      {.key = "aten._safe_softmax.default", .fn = safe_softmax_default, .float8 = "softmax_lastdim_kernel_impl", .rule = autograd::safe_softmax_rule, .rule_skips_operands = true, .vulkan = vulkan::entry::safe_softmax_lastdim},
      {.key = "aten._log_softmax.default", .fn = log_softmax_default,
        .float8 = "log_softmax_lastdim_kernel_impl", .readback = HostReadback::Refused, .rule = autograd::log_softmax_rule, .rule_skips_operands = true},
  };
  return kRows;
}

}  // namespace torch_c::aten::red

namespace torch_c::aten::direct {

namespace {
// A keyword's name: the interned name itself (as call sites pass it), or equal text.
bool same_name(PyObject* name, PyObject* interned, const char* text) {
  return name == interned || PyUnicode_CompareWithASCIIString(name, text) == 0;
}
}  // namespace

// The general road's steps for such a call reduce to the engine's rows over
// the operand as it is (red::softmax_on_host) and the result's wrapping.
PyRef softmax(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs > 2) return PyRef();
  PyObject* dim = nargs >= 1 ? args[0] : nullptr;
  PyObject* dtype = nargs >= 2 ? args[1] : nullptr;
  const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  static PyObject* const dim_name = intern_name("dim");
  static PyObject* const dtype_name = intern_name("dtype");
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* name = PyTuple_GetItem(kwnames, k);
    PyObject* value = args[nargs + k];
    if (!dim && same_name(name, dim_name, "dim")) dim = value;
    else if (!dtype && same_name(name, dtype_name, "dtype")) dtype = value;
    else return PyRef();
  }
  if (!dim || !PyLong_CheckExact(dim) || (dtype && dtype != Py_None)) return PyRef();
  int overflow = 0;
  const long long d = PyLong_AsLongLongAndOverflow(dim, &overflow);
  if (overflow || (d == -1 && PyErr_Occurred())) return PyErr_Clear(), PyRef();
  std::optional<DirectOperand> a = float_operand(self);
  if (!a) return PyRef();
  const ondrel::Tensor& x = a->x;
  const long long rank = static_cast<long long>(x.rank());
  if (rank == 0 || x.elem_count() == 0 || d < -rank || d >= rank ||
      !tensor::are_contiguous_strides(x.dims(), x.layout().stride()))
    return PyRef();
  const std::size_t along = static_cast<std::size_t>(d < 0 ? d + rank : d);
  ondrel::Result<ondrel::Tensor> r = on_own_handles(
      x.elem_count(),
      [along](const ondrel::Tensor& own) {
        return ondrel::cpu::softmax(own, along, ondrel::cpu::SoftmaxKind::Softmax, ondrel::DType::F32);
      },
      x);
  if (!r.ok()) return PyRef();
  return finish(std::move(r).value(), tag_of(*a->self));
}

}  // namespace torch_c::aten::direct
