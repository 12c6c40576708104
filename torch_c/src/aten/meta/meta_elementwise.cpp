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

namespace torch_c::aten::meta {
namespace {

using tensor::PyTensorBase;

// The arithmetic of two tensors (`TensorForm`) or of a tensor and a scalar.
template <uint8_t Code, bool TensorForm>
PyRef arith_form(std::string_view op, PyObject* args, PyObject* kwargs) {
  auto self = tensor_arg(op, args, kwargs, 0, "self");
  if constexpr (TensorForm) {
    auto other = tensor_arg(op, args, kwargs, 1, "other");
    // If either operand is bool, arith_tag is run on bool and its result dropped, so the call
    // matters just for its refusal. The call below sees the promoted dtype alone: int64 minus bool
    // promotes to int64, and the bool operand would go unnoticed.
    if (Code == kArithSub && (ew::tag_of(self) == tag::kBool || ew::tag_of(other) == tag::kBool))
      arith_tag(op, kArithSub, tag::kBool, kTwoTensors);
    Tag dtype = arith_tag(op, Code, operand_dtype(op, self, other), kTwoTensors);
    // Neither the shape nor the dtype depends on alpha, so the value is dropped; reading it still
    // lets a bad argument fail as it would with data.
    alpha_arg(op, args, kwargs);
    return fresh(broadcast_shape(op, shape_of(self), shape_of(other)), dtype);
  } else {
    ScalarArg other = scalar_arg(op, args, kwargs, 1, "other");
    if (!ew::has_value(other)) err::raise(missing(op, "other"));
    // A number takes part by its kind alone, float or integer, next to the tensor's dtype. Its
    // value plays no role, so adding 2 and adding 300 give the same result dtype.
    Tag dtype = arith_tag(op, Code, ew::tag_of(self), ew::is_float_scalar(other) ? kFloatScalar : kIntScalar);
    alpha_arg(op, args, kwargs);
    return fresh(shape_of(self), dtype);
  }
}

// A comparison of two tensors, or of a tensor and a scalar (`ScalarForm`).
template <bool ScalarForm>
PyRef compare_form(std::string_view op, PyObject* args, PyObject* kwargs) {
  auto self = tensor_arg(op, args, kwargs, 0, "self");
  if constexpr (ScalarForm) {
    // The number has to be present, but its value can change neither the shape nor the bool
    // result, so it is not kept.
    if (!ew::has_value(scalar_arg(op, args, kwargs, 1, "other"))) err::raise(missing(op, "other"));
    return fresh(shape_of(self), tag::kBool);
  } else {
    auto other = tensor_arg(op, args, kwargs, 1, "other");
    PyRef a = required(op, args, kwargs, 0, "self"), b = required(op, args, kwargs, 1, "other");
    // The promoted dtype is dropped because a comparison yields bool. The call stays so that a
    // pair of operands that cannot be promoted raises here too.
    promote_operands(op, a.get(), b.get());
    return fresh(broadcast_shape(op, shape_of(self), shape_of(other)), tag::kBool);
  }
}

// clamp and clip take a lower and an upper bound, clamp_min (`MinOnly`) a
// lower one, which it requires.
template <bool MinOnly>
PyRef clamp_form(std::string_view op, PyObject* args, PyObject* kwargs) {
  auto self = tensor_arg(op, args, kwargs, 0, "self");
  ScalarArg lo = scalar_arg(op, args, kwargs, 1, "min");
  if (MinOnly && !ew::has_value(lo)) err::raise(missing(op, "min"));
  // For clamp_min the upper bound stays empty and position 2 is not read. For the two-sided form
  // either bound may be missing at this point, and both are handed on to clamp_result_tag.
  ScalarArg hi = MinOnly ? ScalarArg{} : scalar_arg(op, args, kwargs, 2, "max");
  const char* bool_kernel = MinOnly ? kClampMinKernel : kClampKernel;
  // Bounds are numbers and so leave the shape alone, but they can affect the dtype, which is why
  // both go into the rule along with the input's dtype.
  return fresh(shape_of(self), clamp_result_tag(bool_kernel, args, kwargs, ew::tag_of(self), lo, hi));
}

// where with a number for `self` (`ScalarSelf`) or for `other`.
template <bool ScalarSelf>
PyRef where_scalar_form(std::string_view op, PyObject* args, PyObject* kwargs) {
  constexpr bool scalar_self = ScalarSelf;
  auto cond = tensor_arg(op, args, kwargs, 0, "condition");
  // The operand order is condition, self, other. With a number for self the tensor is at position
  // 2 and the number at 1; otherwise the tensor is at 1 and the number at 2. The local called
  // other is thus the tensor operand in both forms.
  auto other = tensor_arg(op, args, kwargs, scalar_self ? 2 : 1, scalar_self ? "other" : "self");
  // The number is kept as a Python object because the dtype rule below depends on its Python type.
  PyRef number = required(op, args, kwargs, scalar_self ? 1 : 2, scalar_self ? "self" : "other");
  where_condition_check(ew::tag_of(cond));
  if (tensor::is_tensor(number.get()))
    runtime(std::string("aten::where() Expected a value of type 'number' for argument '") +
            (scalar_self ? "self" : "other") + "' but instead found type Tensor");
  Tag t = ew::tag_of(other);
  // The bool test must come first, since Python's bool is a subclass of int and passes
  // PyLong_Check as well. True beside a bool tensor keeps bool, while 1 beside it gives int64; 1
  // beside an int32 tensor keeps int32, and 1.5 beside it takes the float result type.
  Tag dtype = PyBool_Check(number.get()) ? t
              : PyLong_Check(number.get()) ? (t == tag::kBool ? tag::kInt64 : t)
                                           : ew::float_result(t);
  bool is_int = PyBool_Check(number.get()) || PyLong_Check(number.get());
  // The converted value is dropped. The call is made for its checks, so a number that cannot be
  // converted to the result dtype fails although nothing is stored.
  checked_convert(number.get(), is_int, dtype, true);
  return fresh(broadcast_shape(op, shape_of(cond), shape_of(other)), dtype);
}

// The one-input maps that keep their input's dtype (neg: its own rule for
// it), each with upstream's refusal of the dtypes its kernel lacks.
enum class SameMap : uint8_t { Neg, BitwiseNot, Relu, Silu, Gelu };

// Map is a template constant, so each instance keeps just the checks of its own operator. Those
// checks look at the dtype alone and come before the result is made.
template <SameMap Map>
PyRef same_map(std::string_view op, PyObject* args, PyObject* kwargs) {
  auto self = tensor_arg(op, args, kwargs, 0, "self");
  Tag t = ew::tag_of(self);
  // The neg rule runs first and may replace t; the value of t after this line is the dtype of the
  // result.
  if (Map == SameMap::Neg) t = neg_result_tag(t);
  if (Map == SameMap::BitwiseNot && is_float_kind(t))
    runtime(std::string("\"bitwise_not_cpu\" not implemented for '") + scalar_type_name(t) + "'");
  // Inputs of float kind pass straight through. Of the others, relu refuses bool alone and so
  // accepts int64, silu and gelu refuse them all, and neg and bitwise_not go on to the result.
  if (!is_float_kind(t)) {
    if (Map == SameMap::Relu && t == tag::kBool) runtime("Boolean inputs not supported for relu");
    if (Map == SameMap::Silu) ew::kernel_refusal("silu_cpu", t);
    if (Map == SameMap::Gelu) ew::kernel_refusal("GeluKernelImpl", t);
  }
  return fresh(shape_of(self), t);
}

// tril and triu: `name` leads the refusal of an operand of fewer than two dimensions.
PyRef triangle(std::string_view op, PyObject* args, PyObject* kwargs, const char* name) {
  // The diagonal decides which elements would be zeroed, not the shape, so it is read for its
  // argument check and dropped.
  auto self = tensor_arg(op, args, kwargs, 0, "self");
  int_arg(op, args, kwargs, 1, "diagonal");
  if (self.dims().size() < 2) runtime(std::string(name) + ": input tensor must have at least 2 dimensions");
  return fresh(shape_of(self), ew::tag_of(self));
}

}  // namespace

namespace kernel {

// The arithmetic entries fix the operation and the operand form at compile time, so arith_form
// does not have to work them out from the operator's name.
PyRef add_tensor(std::string_view op, PyObject* args, PyObject* kwargs) {
  return arith_form<kArithAdd, true>(op, args, kwargs);
}
PyRef sub_tensor(std::string_view op, PyObject* args, PyObject* kwargs) {
  return arith_form<kArithSub, true>(op, args, kwargs);
}
PyRef mul_tensor(std::string_view op, PyObject* args, PyObject* kwargs) {
  return arith_form<kArithMul, true>(op, args, kwargs);
}
PyRef div_tensor(std::string_view op, PyObject* args, PyObject* kwargs) {
  return arith_form<kArithDiv, true>(op, args, kwargs);
}
PyRef add_scalar(std::string_view op, PyObject* args, PyObject* kwargs) {
  return arith_form<kArithAdd, false>(op, args, kwargs);
}
PyRef sub_scalar(std::string_view op, PyObject* args, PyObject* kwargs) {
  return arith_form<kArithSub, false>(op, args, kwargs);
}
PyRef mul_scalar(std::string_view op, PyObject* args, PyObject* kwargs) {
  return arith_form<kArithMul, false>(op, args, kwargs);
}
PyRef div_scalar(std::string_view op, PyObject* args, PyObject* kwargs) {
  return arith_form<kArithDiv, false>(op, args, kwargs);
}
// One entry can serve different comparisons, because the shape and the bool dtype do not depend on
// which relation is asked for.
PyRef compare_tensor(std::string_view op, PyObject* args, PyObject* kwargs) {
  return compare_form<false>(op, args, kwargs);
}
PyRef compare_scalar(std::string_view op, PyObject* args, PyObject* kwargs) {
  return compare_form<true>(op, args, kwargs);
}
PyRef clamp(std::string_view op, PyObject* args, PyObject* kwargs) { return clamp_form<false>(op, args, kwargs); }
PyRef clamp_min(std::string_view op, PyObject* args, PyObject* kwargs) { return clamp_form<true>(op, args, kwargs); }
PyRef where_scalar_self(std::string_view op, PyObject* args, PyObject* kwargs) {
  return where_scalar_form<true>(op, args, kwargs);
}
PyRef where_scalar_other(std::string_view op, PyObject* args, PyObject* kwargs) {
  return where_scalar_form<false>(op, args, kwargs);
}

PyRef where_self(std::string_view op, PyObject* args, PyObject* kwargs) {
  auto cond = tensor_arg(op, args, kwargs, 0, "condition");
  auto self = tensor_arg(op, args, kwargs, 1, "self");
  auto other = tensor_arg(op, args, kwargs, 2, "other");
  // The condition must be exactly bool here; the forms with a number leave that decision to
  // where_condition_check.
  if (ew::tag_of(cond) != tag::kBool)
    runtime(std::string("where expected condition to be a boolean tensor, but got a tensor with dtype ") +
            scalar_type_name(ew::tag_of(cond)));
  // The values promote as the CPU kernel's do: a zero-dimensional value
  // beside one with dimensions counts for its kind only.
  Tag dtype = operand_dtype(op, self, other);
  // All three operands broadcast together, in two steps. A condition of [3, 1] with a self of [1,
  // 4] gives [3, 4], and an other of [2, 1, 1] then makes it [2, 3, 4].
  auto shape = broadcast_shape(op, broadcast_shape(op, shape_of(cond), shape_of(self)), shape_of(other));
  return fresh(shape, dtype);
}

PyRef tril(std::string_view op, PyObject* args, PyObject* kwargs) { return triangle(op, args, kwargs, "tril"); }
PyRef triu(std::string_view op, PyObject* args, PyObject* kwargs) { return triangle(op, args, kwargs, "triu"); }


// The base is a number and the exponent a tensor, so the exponent supplies both the shape and the
// dtype that the power rule starts from.
PyRef pow_scalar(std::string_view op, PyObject* args, PyObject* kwargs) {
  ScalarArg base = scalar_arg(op, args, kwargs, 0, "self");
  if (!ew::has_value(base)) err::raise(missing(op, "self"));
  auto exponent = tensor_arg(op, args, kwargs, 1, "exponent");
  return fresh(shape_of(exponent), pow_result_tag(op, ew::tag_of(exponent), ew::is_float_scalar(base)));
}

// The exponent counts by kind alone: 2 and 2.0 may lead to different dtypes, while 2 and 3 cannot.
PyRef pow_tensor_scalar(std::string_view op, PyObject* args, PyObject* kwargs) {
  auto self = tensor_arg(op, args, kwargs, 0, "self");
  ScalarArg exponent = scalar_arg(op, args, kwargs, 1, "exponent");
  if (!ew::has_value(exponent)) err::raise(missing(op, "exponent"));
  return fresh(shape_of(self), pow_result_tag(op, ew::tag_of(self), ew::is_float_scalar(exponent)));
}

PyRef pow_tensor_tensor(std::string_view op, PyObject* args, PyObject* kwargs) {
  auto self = tensor_arg(op, args, kwargs, 0, "self");
  auto exponent = tensor_arg(op, args, kwargs, 1, "exponent");
  // The flag for a float number is false because both operands are tensors; a floating operand
  // already shows in the promoted dtype.
  Tag dtype = pow_result_tag(op, operand_dtype(op, self, exponent), false);
  return fresh(broadcast_shape(op, shape_of(self), shape_of(exponent)), dtype);
}

// Input dtypes go through float_result, so an integer tensor yields a floating result of the same
// shape.
PyRef unary_float(std::string_view op, PyObject* args, PyObject* kwargs) {
  auto self = tensor_arg(op, args, kwargs, 0, "self");
  return fresh(shape_of(self), ew::float_result(ew::tag_of(self)));
}
PyRef neg(std::string_view op, PyObject* args, PyObject* kwargs) { return same_map<SameMap::Neg>(op, args, kwargs); }
PyRef bitwise_not(std::string_view op, PyObject* args, PyObject* kwargs) {
  return same_map<SameMap::BitwiseNot>(op, args, kwargs);
}
PyRef relu(std::string_view op, PyObject* args, PyObject* kwargs) { return same_map<SameMap::Relu>(op, args, kwargs); }
PyRef silu(std::string_view op, PyObject* args, PyObject* kwargs) { return same_map<SameMap::Silu>(op, args, kwargs); }
PyRef gelu(std::string_view op, PyObject* args, PyObject* kwargs) { return same_map<SameMap::Gelu>(op, args, kwargs); }

}  // namespace kernel

}  // namespace torch_c::aten::meta
