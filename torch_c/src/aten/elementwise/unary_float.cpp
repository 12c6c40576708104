// The unary functions whose result is always floating: cos, sin, reciprocal,
// tanh, exp, log, sqrt and erf, out of place and in place. One engine unary
// operation over the whole tensor; integer and bool inputs are converted to
// the default float dtype first.
#include <string>

#include "aten/dispatch/key_lists.hpp"
#include "aten/elementwise/arith.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion.hpp"
#include "python/gil.hpp"
#include "tensor/reduced.hpp"
#include "autograd/rules/rules.hpp"
#include "vulkan/vk_entries.hpp"
#include "aten/meta/meta.hpp"

namespace torch_c::aten {
namespace {

using ondrel::Result;
using ondrel::Tensor;
using tensor::PyTensorBase;

// Eight elementwise functions share one path: a table row carries an enumerator as its selector,
// the row's handler receives it as its code, and apply_unlocked turns it into the engine call. The
// out-of-place handler picks a floating result dtype, converts the input to that dtype's storage
// and wraps the engine's result as a new tensor. The in-place path computes in the receiver's own
// dtype, writes the result back and returns the receiver. In-place exp enters that path through a
// handler of its own, which ignores the selector.
enum UnaryFloatOp : uint32_t { kCos = 0, kSin, kRecip, kTanh, kExp, kLog, kSqrt, kErf };

// Erf is the default case, so a code other than the seven named ones computes erf; an enumerator
// added to the list needs its own case here.
Result<Tensor> apply_unlocked(uint32_t code, const Tensor& x) {
  switch (code) {
    case kCos: return x.cos();
    case kSin: return x.sin();
    case kRecip: return x.recip();
    case kTanh: return x.tanh();
    case kExp: return x.exp();
    case kLog: return x.log();
    case kSqrt: return x.sqrt();
    default: return x.erf();
  }
}

// The unary map, without the interpreter lock when the tensor is large.
Result<Tensor> apply(uint32_t code, const Tensor& x) {
  // The lambda captures only the code, by value, and works on the handle passed to it, so it
  // touches neither a Python object nor the caller's x while the lock may be released.
  return on_own_handles(x.elem_count(), [code](const Tensor& own) { return apply_unlocked(code, own); }, x);
}

// The dtype is settled before any arithmetic and the input converted to it: an int64 tensor
// holding 4 reaches sqrt as 4.0 in the default float dtype and gives 2.0.
PyRef unary_float(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t code) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  Tag result = ew::float_result(ew::tag_of(self));
  ondrel::DType storage = ew::storage_of(op, result);
  Tensor x = ew::ok(op, reduced::to_dtype(self.tensor(), storage));
  return tensor::create(PyTensorBase::new_(ew::ok(op, apply(code, x))));
}

// The result dtype is not free here as it is out of place: the receiver keeps its dtype, so both
// the conversion and the engine call use the storage of that dtype.
PyRef inplace(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t code) {
  PyRef receiver = tensor_receiver(op, args, kwargs);
  Tag own = ew::tag_of_object(receiver.get());
  // The dtype the out-of-place form would return is checked against the receiver's own before
  // anything is computed, so an integer receiver, whose result would be floating, is judged here.
  inplace_cast_check(ew::float_result(own), own);
  ondrel::DType storage = ew::storage_of(op, own);
  // The lambda bounds the life of the borrow: b ends once r is computed, before write_back is
  // given the same object to change.
  Tensor r = [&] {
    auto b = tensor::borrow(receiver.get());
    Tensor x = ew::ok(op, reduced::to_dtype(b->tensor(), storage));
    return ew::ok(op, apply(code, x));
  }();
  // The complete result exists before the receiver is written, so an error in the conversion or in
  // the engine call leaves its values as they were.
  write_back(op, receiver.get(), PyTensorBase::new_(std::move(r)));
  return receiver;
}

// The row for exp_ uses exp_inplace, so kExp arriving here means a wrongly paired table row, which
// raises an internal error and computes nothing.
PyRef unary_float_inplace(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t code) {
  if (code == kExp)
    err::raise(err::ondrel_err(op, ondrel::Error::msg(std::string(op) +
                                                      ": torch._C shim internal error -- exp_ does not route "
                                                      "through unary_float_inplace (aten)")));
  return inplace(op, args, kwargs, code);
}

// The label and the selector it is called with are both ignored in favour of the fixed key and
// kExp, which is why its row sets no selector.
PyRef exp_inplace(std::string_view, PyObject* args, PyObject* kwargs, uint32_t) {
  return inplace(keys::exp_, args, kwargs, kExp);
}

}  // namespace

// The table has static storage, so the returned span stays valid after the call. The prims rows
// reuse the handler and code of their aten twins but name neither a gradient rule nor a float8
// kernel.
std::span<const OpRow> unary_float_rows() {
  // Rules for cos, sin and log declare that they read the operands, as their derivatives need the
  // input. Those for tanh, exp and sqrt skip the operands, since the result y is enough: 1 - y *
  // y, y and 1 / (2 * y). An in-place row names an out-of-place key exactly where that function
  // has a rule.
  static constexpr OpRow kRows[] = {
      {.key = "aten.cos.default", .fn = unary_float,
        .sel = kCos, .meta = MetaStride::Elementwise, .float8 = "cos_vml_cpu", .rule = autograd::cos_rule, .reads = autograd::Reads::Operands, .meta_kernel = meta::kernel::unary_float},
      {.key = "prims.cos.default", .fn = unary_float, .sel = kCos, .meta = MetaStride::Elementwise, .meta_kernel = meta::kernel::unary_float},
      {.key = "aten.cos_.default", .fn = unary_float_inplace, .sel = kCos, .float8 = "cos_vml_cpu", .out_of_place = keys::cos},
      {.key = "aten.sin.default", .fn = unary_float,
        .sel = kSin, .meta = MetaStride::Elementwise, .float8 = "sin_vml_cpu", .rule = autograd::sin_rule, .reads = autograd::Reads::Operands, .meta_kernel = meta::kernel::unary_float},
      {.key = "prims.sin.default", .fn = unary_float, .sel = kSin, .meta = MetaStride::Elementwise, .meta_kernel = meta::kernel::unary_float},
      {.key = "aten.sin_.default", .fn = unary_float_inplace, .sel = kSin, .float8 = "sin_vml_cpu", .out_of_place = keys::sin},
      {.key = "aten.reciprocal.default", .fn = unary_float,
        .sel = kRecip, .meta = MetaStride::Elementwise, .float8 = "reciprocal_cpu", .meta_kernel = meta::kernel::unary_float},
      {.key = "prims.reciprocal.default", .fn = unary_float, .sel = kRecip, .meta = MetaStride::Elementwise, .meta_kernel = meta::kernel::unary_float},
      {.key = "aten.reciprocal_.default", .fn = unary_float_inplace, .sel = kRecip, .float8 = "reciprocal_cpu"},
      {.key = "aten.tanh.default", .fn = unary_float,
        .sel = kTanh, .meta = MetaStride::Elementwise, .float8 = "tanh_vml_cpu", .rule = autograd::tanh_rule, .rule_skips_operands = true, .vulkan = vulkan::entry::tanh_map, .meta_kernel = meta::kernel::unary_float},
      {.key = "prims.tanh.default", .fn = unary_float, .sel = kTanh, .meta = MetaStride::Elementwise, .meta_kernel = meta::kernel::unary_float},
      {.key = "aten.tanh_.default", .fn = unary_float_inplace, .sel = kTanh, .float8 = "tanh_vml_cpu", .out_of_place = keys::tanh},
      {.key = "aten.exp.default", .fn = unary_float,
        .sel = kExp, .meta = MetaStride::Elementwise, .float8 = "exp_vml_cpu", .rule = autograd::exp_rule, .rule_skips_operands = true, .meta_kernel = meta::kernel::unary_float},
      {.key = "aten.exp_.default", .fn = exp_inplace, .float8 = "exp_vml_cpu", .out_of_place = keys::exp},
      {.key = "aten.log.default", .fn = unary_float,
        .sel = kLog, .meta = MetaStride::Elementwise, .float8 = "log_vml_cpu", .rule = autograd::log_rule, .reads = autograd::Reads::Operands, .meta_kernel = meta::kernel::unary_float},
      {.key = "aten.log_.default", .fn = unary_float_inplace, .sel = kLog, .float8 = "log_vml_cpu", .out_of_place = keys::log},
      {.key = "aten.sqrt.default", .fn = unary_float,
        .sel = kSqrt, .meta = MetaStride::Elementwise, .float8 = "sqrt_vml_cpu", .rule = autograd::sqrt_rule, .rule_skips_operands = true, .meta_kernel = meta::kernel::unary_float},
      {.key = "prims.sqrt.default", .fn = unary_float, .sel = kSqrt, .meta = MetaStride::Elementwise, .meta_kernel = meta::kernel::unary_float},
      {.key = "aten.sqrt_.default", .fn = unary_float_inplace, .sel = kSqrt, .float8 = "sqrt_vml_cpu", .out_of_place = keys::sqrt},
      {.key = "aten.erf.default", .fn = unary_float,
        .sel = kErf, .meta = MetaStride::Elementwise, .float8 = "erf_vml_cpu", .meta_kernel = meta::kernel::unary_float},
      {.key = "prims.erf.default", .fn = unary_float, .sel = kErf, .meta = MetaStride::Elementwise, .meta_kernel = meta::kernel::unary_float},
      {.key = "aten.erf_.default", .fn = unary_float_inplace, .sel = kErf, .float8 = "erf_vml_cpu"},
  };
  return kRows;
}

}  // namespace torch_c::aten
