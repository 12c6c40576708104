// The unary functions whose result is always floating: cos, sin, reciprocal,
// tanh, exp, log, sqrt and erf, out of place and in place. One engine unary
// operation over the whole tensor; integer and bool inputs are converted to
// the default float dtype first.
#include <string>

#include "aten/elementwise/arith.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion.hpp"
#include "python/gil.hpp"
#include "tensor/reduced.hpp"

namespace torch_c::aten {
namespace {

using ondrel::Result;
using ondrel::Tensor;
using tensor::PyTensorBase;

enum UnaryFloatOp : uint32_t { kCos = 0, kSin, kRecip, kTanh, kExp, kLog, kSqrt, kErf };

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
  return on_own_handles(x.elem_count(), [code](const Tensor& own) { return apply_unlocked(code, own); }, x);
}

PyRef unary_float(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t code) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  Tag result = ew::float_result(ew::tag_of(self));
  ondrel::DType storage = ew::storage_of(op, result);
  Tensor x = ew::ok(op, reduced::to_dtype(self.tensor(), storage));
  return tensor::create(PyTensorBase::new_(ew::ok(op, apply(code, x))));
}

PyRef inplace(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t code) {
  PyRef receiver = tensor_receiver(op, args, kwargs);
  Tag own = ew::tag_of_object(receiver.get());
  inplace_cast_check(ew::float_result(own), own);
  ondrel::DType storage = ew::storage_of(op, own);
  Tensor r = [&] {
    auto b = tensor::borrow(receiver.get());
    Tensor x = ew::ok(op, reduced::to_dtype(b->tensor(), storage));
    return ew::ok(op, apply(code, x));
  }();
  write_back(op, receiver.get(), PyTensorBase::new_(std::move(r)));
  return receiver;
}

PyRef unary_float_inplace(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t code) {
  if (code == kExp)
    err::raise(err::ondrel_err(op, ondrel::Error::msg(std::string(op) +
                                                      ": torch._C shim internal error -- exp_ does not route "
                                                      "through unary_float_inplace (aten)")));
  return inplace(op, args, kwargs, code);
}

PyRef exp_inplace(std::string_view, PyObject* args, PyObject* kwargs, uint32_t) {
  return inplace("aten.exp_.default", args, kwargs, kExp);
}

}  // namespace

void register_unary_float_ops(OpTable& table) {
  static constexpr struct {
    std::string_view name;
    uint32_t code;
    bool prims;
    bool inplace;
  } kOps[] = {
      {"cos", kCos, true, true},   {"sin", kSin, true, true},   {"reciprocal", kRecip, true, true},
      {"tanh", kTanh, true, true}, {"exp", kExp, false, false}, {"log", kLog, false, true},
      {"sqrt", kSqrt, true, true}, {"erf", kErf, true, true},
  };
  for (const auto& o : kOps) {
    std::string name(o.name);
    table.add("aten." + name + ".default", unary_float, o.code);
    if (o.prims) table.add("prims." + name + ".default", unary_float, o.code);
    if (o.inplace) table.add("aten." + name + "_.default", unary_float_inplace, o.code);
  }
  table.add("aten.exp_.default", exp_inplace);
}

}  // namespace torch_c::aten
