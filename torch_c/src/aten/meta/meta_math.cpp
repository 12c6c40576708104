// Meta kernels of the element-wise maps and comparisons: output shape and
// dtype from the operands' shapes and dtypes, fresh contiguous meta results
// (the route re-strides them).
#include <algorithm>
#include <string>

#include "aten/elementwise/arith.hpp"
#include "aten/dispatch/binding.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/meta/meta.hpp"
#include "python/err.hpp"
#include "aten/elementwise/clamp.hpp"
#include "aten/elementwise/powers.hpp"
#include "aten/elementwise/rounding.hpp"
#include "aten/elementwise/where.hpp"
#include "python/err.hpp"
#include "aten/dispatch/promotion.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/dispatch/key_lists.hpp"

namespace torch_c::aten::meta {
namespace {

using tensor::PyTensorBase;

// Gives the text between the first and the last dot, so "aten.add.Tensor" yields "add". With a
// single dot the length wraps to the largest size and substr returns all that follows the dot;
// with no dot it returns the whole name. The result is a view into op and must not outlive its
// characters.
std::string_view name_part(std::string_view op) {
  auto a = op.find('.');
  auto b = op.rfind('.');
  return op.substr(a + 1, b - a - 1);
}

// rsub shares the code of sub because swapping the operands changes neither shape nor dtype. A
// name that matches none of the tests gets the division code, so a new operator routed here needs
// its own line.
uint8_t arith_code(std::string_view name) {
  if (name == "add") return kArithAdd;
  if (name == "sub" || name == "rsub") return kArithSub;
  if (name == "mul") return kArithMul;
  return kArithDiv;
}

// The one-input maps: `kind` says whether the result is the float result
// type, an activation's (refused on non-float inputs) or the input's own.
enum class UnaryKind { FloatResult, Activation, Same };
// The kind chooses the broad rule and the name the exceptions within it. Shape is kept in each
// case; what differs is the dtype and which inputs are refused.
PyRef unary_map(std::string_view op, PyObject* args, PyObject* kwargs, UnaryKind kind) {
  std::string_view name = name_part(op);
  bool unary_math = kind == UnaryKind::FloatResult, activation = kind == UnaryKind::Activation;
  auto self = tensor_arg(op, args, kwargs, 0, "self");
  Tag t = ew::tag_of(self);
  // The float-result maps leave here, before the tests by name, which therefore concern the other
  // two kinds.
  if (unary_math) return fresh(shape_of(self), ew::float_result(t));
  // This may change t, and the result takes the changed value.
  if (name == "neg") t = neg_result_tag(t);
  if (name == "bitwise_not" && is_float_kind(t))
    runtime(std::string("\"bitwise_not_cpu\" not implemented for '") + scalar_type_name(t) + "'");
  // Activations accept inputs of float kind without further tests. Otherwise relu refuses bool but
  // lets integers through, and silu and gelu refuse with the name of their kernel; an activation
  // of another name keeps its input dtype.
  if (activation && !is_float_kind(t)) {
    if (name == "relu" && t == tag::kBool) runtime("Boolean inputs not supported for relu");
    if (name == "silu" || name == "gelu") ew::kernel_refusal(name == "silu" ? "silu_cpu" : "GeluKernelImpl", t);
  }
  return fresh(shape_of(self), t);
}

}  // namespace

namespace kernel {

PyRef arith(std::string_view op, PyObject* args, PyObject* kwargs) {
  std::string_view name = name_part(op);
  // The suffix of the operator's name decides how position 1 is read: as a tensor for ".Tensor",
  // and as a number for anything else.
  bool tensor_form = op.ends_with(".Tensor");
  auto self = tensor_arg(op, args, kwargs, 0, "self");
  if (tensor_form) {
    auto other = tensor_arg(op, args, kwargs, 1, "other");
    // The promoted dtype can hide a bool operand, as int32 with bool gives int32. The rule for
    // bool subtraction is therefore applied to the operands' own dtypes first, and its result is
    // not used.
    if (name == "sub" && (ew::tag_of(self) == tag::kBool || ew::tag_of(other) == tag::kBool))
      arith_tag(op, kArithSub, tag::kBool, kTwoTensors);
    Tag dtype = arith_tag(op, arith_code(name), operand_dtype(op, self, other), kTwoTensors);
    // Read for its checks; it scales values and has no effect on the result's shape or dtype.
    alpha_arg(op, args, kwargs);
    return fresh(broadcast_shape(op, shape_of(self), shape_of(other)), dtype);
  }
  ScalarArg other = scalar_arg(op, args, kwargs, 1, "other");
  if (!ew::has_value(other)) err::raise(missing(op, "other"));
  // The tensor's dtype is the base and the number adds its kind alone, so the result keeps the
  // shape of self and no broadcast is needed.
  Tag dtype = arith_tag(op, arith_code(name), ew::tag_of(self), ew::is_float_scalar(other) ? kFloatScalar : kIntScalar);
  alpha_arg(op, args, kwargs);
  return fresh(shape_of(self), dtype);
}

// The relation itself is not looked at, as each comparison gives bool in the same shape. The
// suffix ".Scalar" selects the form with a number.
PyRef compare(std::string_view op, PyObject* args, PyObject* kwargs) {
  bool scalar_form = op.ends_with(".Scalar");
  auto self = tensor_arg(op, args, kwargs, 0, "self");
  if (scalar_form) {
    if (!ew::has_value(scalar_arg(op, args, kwargs, 1, "other"))) err::raise(missing(op, "other"));
    return fresh(shape_of(self), tag::kBool);
  }
  auto other = tensor_arg(op, args, kwargs, 1, "other");
  PyRef a = required(op, args, kwargs, 0, "self"), b = required(op, args, kwargs, 1, "other");
  // Run for the refusal of operands that do not promote; the dtype it returns has no use in a bool
  // result.
  promote_operands(op, a.get(), b.get());
  return fresh(broadcast_shape(op, shape_of(self), shape_of(other)), tag::kBool);
}

PyRef where_self(std::string_view op, PyObject* args, PyObject* kwargs) {
  auto cond = tensor_arg(op, args, kwargs, 0, "condition");
  auto self = tensor_arg(op, args, kwargs, 1, "self");
  auto other = tensor_arg(op, args, kwargs, 2, "other");
  if (ew::tag_of(cond) != tag::kBool)
    runtime(std::string("where expected condition to be a boolean tensor, but got a tensor with dtype ") +
            scalar_type_name(ew::tag_of(cond)));
  // The operands are fetched again as Python objects because promote_operands works on those and
  // not on the tensor views above.
  PyRef a = required(op, args, kwargs, 1, "self"), b = required(op, args, kwargs, 2, "other");
  Tag dtype = promote_operands(op, a.get(), b.get());
  // The condition takes part in the broadcast but not in the dtype: a condition of [5, 1] with
  // values of [1, 2] and [2] gives [5, 2].
  auto shape = broadcast_shape(op, broadcast_shape(op, shape_of(cond), shape_of(self)), shape_of(other));
  return fresh(shape, dtype);
}

// Both operators share this body, since shape and dtype are the same whichever triangle is kept.
// The name is needed just to lead the error message.
PyRef tril_triu(std::string_view op, PyObject* args, PyObject* kwargs) {
  std::string_view name = name_part(op);
  auto self = tensor_arg(op, args, kwargs, 0, "self");
  int_arg(op, args, kwargs, 1, "diagonal");
  if (self.dims().size() < 2) runtime(std::string(name) + ": input tensor must have at least 2 dimensions");
  return fresh(shape_of(self), ew::tag_of(self));
}

PyRef clamp(std::string_view op, PyObject* args, PyObject* kwargs) {
  auto self = tensor_arg(op, args, kwargs, 0, "self");
  ScalarArg lo = scalar_arg(op, args, kwargs, 1, "min");
  if (op == keys::clamp_min && !ew::has_value(lo)) err::raise(missing(op, "min"));
  // For clamp_min the upper bound is left empty and position 2 is not consulted; the other
  // operators routed here may give a lower bound, an upper one, or both.
  ScalarArg hi = op == keys::clamp_min ? ScalarArg{} : scalar_arg(op, args, kwargs, 2, "max");
  return fresh(shape_of(self), clamp_result_tag(op, args, kwargs, ew::tag_of(self), lo, hi));
}

PyRef where_scalar(std::string_view op, PyObject* args, PyObject* kwargs) {
  // The operator's key tells which value is the number. The number is then at position 1 and the
  // tensor at 2, or the other way round, and the argument names used in errors follow the same
  // choice.
  bool scalar_self = op == keys::where_ScalarSelf;
  auto cond = tensor_arg(op, args, kwargs, 0, "condition");
  auto other = tensor_arg(op, args, kwargs, scalar_self ? 2 : 1, scalar_self ? "other" : "self");
  PyRef number = required(op, args, kwargs, scalar_self ? 1 : 2, scalar_self ? "self" : "other");
  where_condition_check(ew::tag_of(cond));
  if (tensor::is_tensor(number.get()))
    runtime(std::string("aten::where() Expected a value of type 'number' for argument '") +
            (scalar_self ? "self" : "other") + "' but instead found type Tensor");
  Tag t = ew::tag_of(other);
  // Python's True also passes PyLong_Check, so bool is tested first. Beside a bool tensor, True
  // keeps bool, 3 gives int64 and 0.5 the float result type; beside a uint8 tensor, 3 keeps uint8.
  Tag dtype = PyBool_Check(number.get()) ? t
              : PyLong_Check(number.get()) ? (t == tag::kBool ? tag::kInt64 : t)
                                           : ew::float_result(t);
  bool is_int = PyBool_Check(number.get()) || PyLong_Check(number.get());
  // Checks that the number can be converted to the chosen dtype. It follows the dtype choice
  // because it needs that dtype, and the converted value is not kept.
  checked_convert(number.get(), is_int, dtype, true);
  return fresh(broadcast_shape(op, shape_of(cond), shape_of(other)), dtype);
}

// The tensor is the exponent here, so the result follows its shape; the number contributes whether
// it is a float.
PyRef pow_scalar(std::string_view op, PyObject* args, PyObject* kwargs) {
  ScalarArg base = scalar_arg(op, args, kwargs, 0, "self");
  if (!ew::has_value(base)) err::raise(missing(op, "self"));
  auto exponent = tensor_arg(op, args, kwargs, 1, "exponent");
  return fresh(shape_of(exponent), pow_result_tag(op, ew::tag_of(exponent), ew::is_float_scalar(base)));
}

// The mirror case: the shape and the starting dtype come from self. A missing exponent is refused
// before its kind is asked for.
PyRef pow_tensor_scalar(std::string_view op, PyObject* args, PyObject* kwargs) {
  auto self = tensor_arg(op, args, kwargs, 0, "self");
  ScalarArg exponent = scalar_arg(op, args, kwargs, 1, "exponent");
  if (!ew::has_value(exponent)) err::raise(missing(op, "exponent"));
  return fresh(shape_of(self), pow_result_tag(op, ew::tag_of(self), ew::is_float_scalar(exponent)));
}

PyRef pow_tensor_tensor(std::string_view op, PyObject* args, PyObject* kwargs) {
  auto self = tensor_arg(op, args, kwargs, 0, "self");
  auto exponent = tensor_arg(op, args, kwargs, 1, "exponent");
  // Two tensors are promoted first and the power rule is applied to the common dtype, with no
  // float number to report.
  Tag dtype = pow_result_tag(op, operand_dtype(op, self, exponent), false);
  return fresh(broadcast_shape(op, shape_of(self), shape_of(exponent)), dtype);
}

// This entry and the two after it differ in the kind they pass, which settles the dtype rule;
// unary_map reads the operator's name for the rest.
PyRef unary_float(std::string_view op, PyObject* args, PyObject* kwargs) {
  return unary_map(op, args, kwargs, UnaryKind::FloatResult);
}
PyRef activation(std::string_view op, PyObject* args, PyObject* kwargs) {
  return unary_map(op, args, kwargs, UnaryKind::Activation);
}
PyRef unary_same(std::string_view op, PyObject* args, PyObject* kwargs) {
  return unary_map(op, args, kwargs, UnaryKind::Same);
}

}  // namespace kernel

}  // namespace torch_c::aten::meta
