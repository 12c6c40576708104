// Powers: a tensor to a scalar exponent, a scalar to a tensor of exponents,
// and a tensor to a tensor. float32 and float64 powers on the CPU are
// computed in their own type (the general ones on the platform's vector
// power); other float powers in float64, rounded once to the result dtype;
// integer powers are exact 64-bit arithmetic with wrap-around.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "ondrel/cpu_backend/binary/power_pairs.hpp"

#include "aten/elementwise/arith.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/shape/memory_format.hpp"
#include "aten/elementwise/powers.hpp"
#include "ondrel/cpu_backend/binary/vector_power.hpp"
#include "aten/dispatch/promotion.hpp"
#include "python/gil.hpp"
#include "tensor/reduced.hpp"
#include "autograd/rules/rules.hpp"
#include "aten/dispatch/float8_gate.hpp"
#include "aten/meta/meta.hpp"

namespace torch_c::aten {
namespace {

using ondrel::DType;
using ondrel::Tensor;
using tensor::PyTensorBase;

constexpr const char* kBoolPow =
    ": torch.bool operands are not implemented in torch._C shim -- upstream's boolean pow is a ladder of exponent "
    "fast paths (exp 0 gives int64 ones, exp 1 clones and stays bool, exp 2 gives int64), not a promotion rule, "
    "and reproducing a ladder nothing measured needs is how a wrong answer gets in";

void refuse_bool(std::string_view op, Tag t) {
  if (t == tag::kBool) err::raise(err::not_implemented(std::string(op) + kBoolPow));
}

[[noreturn]] void overflow(Tag t) {
  raise(PyExc_RuntimeError, std::string("value cannot be converted to type ") + c10_name(t) + " without overflow");
}

// base ** exponent on the vector power when the result is float32 or float64
// and both operands are on the CPU (either may be broadcast); none otherwise.
std::optional<Tensor> pow_on_vectors(std::string_view op, const Tensor& base, const Tensor& exponent,
                                     const ondrel::Shape& shape, Tag result) {
  if (!is_float_kind(result) || !base.device().is_cpu() || !exponent.device().is_cpu()) return std::nullopt;
  DType storage = ew::storage_of(op, result);
  if (storage != DType::F32 && storage != DType::F64) return std::nullopt;
  auto dense = [&](const Tensor& t) {
    Tensor c = t.dtype() == storage ? t : ew::ok(op, reduced::to_dtype(t, storage));
    return ew::ok(op, ew::ok(op, c.broadcast_as(shape)).contiguous());
  };
  return ondrel::cpu::vector_pow(dense(base), dense(exponent));
}

// The tensor in the result's storage type, broadcast to `shape` as a view.
Tensor pow_operand(std::string_view label, const Tensor& t, Tag result, const ondrel::Shape& shape) {
  Tensor c = ew::ok(label, reduced::to_dtype(t, ew::storage_of(label, result)));
  return ew::ok(label, c.broadcast_as(shape));
}

// The engine's element-wise power on the host, placed on `device`.
template <class... Args>
PyRef pow_by_pairs(std::string_view label, Tag result, const ondrel::Device& device, const Tensor& exponent,
                   Args... base) {
  Tensor host = ew::on_host(label, exponent);
  Tensor r = ew::ok(label, on_own_handles(
                               host.elem_count(),
                               [&](const Tensor& own) { return ondrel::cpu::power_pairs(base..., own); }, host));
  return finish(ew::placed(label, std::move(r), device), result);
}

// float16 takes ±0.5 as a power, not a root: -0 and -inf count as +0 and
// +inf (the root of the float64 value gives -0 and NaN there).
Tensor pow_half_domain(std::string_view op, const Tensor& wide) {
  Tensor plus = ew::ok(op, wide.affine(1.0, 0.0));  // -0 + 0 = +0
  DType chain[] = {DType::F64};
  Tensor inf = ew::ok(op, ew::ok(op, host_const(HUGE_VAL, chain, wide.device())).broadcast_as(wide.shape()));
  Tensor is_neg_inf = ew::ok(op, wide.cmp(-HUGE_VAL, ondrel::ComparisonOp::Equal));
  return ew::ok(op, is_neg_inf.where_cond(inf, plus));
}

PyRef pow_tensor_scalar(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  Tag own = ew::tag_of(self);
  // An integral (or bool) tensor reads its exponent as an int64.
  const Tag exponent_type = is_float_kind(own) || is_complex(own) ? own : tag::kInt64;
  ScalarArg exponent = scalar_meeting(op, args, kwargs, 1, "exponent", exponent_type, Meeting::Checked);
  if (!ew::has_value(exponent)) throw missing(op, "exponent");
  refuse_bool(op, own);
  bool float_exp = ew::is_float_scalar(exponent);
  Tag result = float_exp && !is_float_kind(own) ? ew::default_float() : own;
  bool floating = is_float_kind(result);
  if (!floating && !float_exp) {
    int64_t e = std::get<int64_t>(exponent);
    if (e >= 0 && !int_fits(e, result)) overflow(result);
    // Exponents 0 and 1 need no kernel (ones, a copy).
    if (e > 1) ew::refuse_wide_unsigned("pow", result);
  }
  const Tensor& x = self.tensor();
  DType storage = ew::storage_of(op, result);
  double e = ew::scalar_f64(exponent);
  if (e == 2.0 && (x.dtype() == DType::F32 || x.dtype() == DType::F64) && storage == x.dtype())
    return finish(ew::ok(op, x.mul(x)), result);
  if (floating) {
    // The exponent is converted to a float16/bfloat16 result's type first,
    // refused when it does not fit.
    if ((result == tag::kFloat16 || result == tag::kBFloat16) && std::isfinite(e) && !double_fits(e, result))
      overflow(result);
    if (result == tag::kFloat16 || result == tag::kBFloat16 || (result == tag::kFloat32 && !float_exp))
      e = float_narrower(result)(e);
    if (x.device().is_metal()) {
      // Metal has no float64: the device's power kernel takes x^e in float32
      // and rounds once to the element type.
      Tensor in = x.dtype() == storage ? x : ew::ok(op, reduced::to_dtype(x, storage));
      return finish(ew::ok(op, in.powf(e)), result);
    }
    if (storage == DType::F32 || storage == DType::F64) {
      // The power in the result's own type (2, 3, -2 as products, ±0.5 and
      // -1 as roots and quotients, other exponents rounded to the type and
      // through the vector power), as upstream computes it.
      Tensor in = x.dtype() == storage ? x : ew::ok(op, reduced::to_dtype(x, storage));
      return finish(ew::ok(op, in.powf(e)), result);
    }
    if (x.dtype() == DType::BF16 && storage == DType::BF16) {
      // bfloat16 takes 3, -2 and -0.5 step by step, each step rounded to
      // bfloat16 (2, 0.5 and -1 are one rounding either way).
      if (e == 3.0) return finish(ew::ok(op, ew::ok(op, x.mul(x)).mul(x)), result);
      if (e == -2.0) return finish(ew::ok(op, ew::ok(op, x.mul(x)).recip()), result);
      if (e == -0.5) return finish(ew::ok(op, ew::ok(op, x.sqrt()).recip()), result);
    }
    Tensor wide = ew::ok(op, reduced::to_dtype(x, DType::F64));
    if (result == tag::kFloat16 && (e == 0.5 || e == -0.5)) wide = pow_half_domain(op, wide);
    return finish(ew::ok(op, reduced::to_dtype(ew::ok(op, wide.powf(e)), storage)), result);
  }
  int64_t k = std::get<int64_t>(exponent);
  if (k < 0) raise(PyExc_RuntimeError, "Integers to negative integer powers are not allowed.");
  Tensor base = ew::ok(op, reduced::to_dtype(x, DType::I64));
  if (k == 0) {
    DType chain[] = {DType::I64};
    Tensor one = ew::ok(op, host_const(int64_t{1}, chain, x.device()));
    Tensor ones = ew::ok(op, ew::ok(op, one.broadcast_as(x.shape())).contiguous());
    return finish(ew::ok(op, reduced::to_dtype(ones, storage)), result);
  }
  // A fresh dense result, never the input nor an expansion of it, laid out
  // as an element-wise one.
  if (k == 1 && base.dtype() == x.dtype()) base = own_elementwise(op, base, x);
  std::optional<Tensor> acc;
  Tensor square = base;
  while (k > 0) {
    if (k & 1) acc = acc ? ew::ok(op, acc->mul(square)) : square;
    k >>= 1;
    if (k > 0) square = ew::ok(op, square.mul(square));
  }
  return finish(ew::ok(op, reduced::to_dtype(*acc, storage)), result);
}

PyRef pow_scalar(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  if (!ew::has_value(scalar_arg(op, args, kwargs, 0, "self"))) throw missing(op, "self");
  PyTensorBase exponent = tensor_arg(op, args, kwargs, 1, "exponent");
  Tag own = ew::tag_of(exponent);
  ScalarArg base = scalar_meeting(op, args, kwargs, 0, "self", own);
  refuse_bool(op, own);
  Tag result = ew::is_float_scalar(base) && !is_float_kind(own) ? ew::default_float() : own;
  ew::refuse_wide_unsigned("pow", result);
  const Tensor& x = exponent.tensor();
  if (is_float_kind(result) && x.device().is_cpu()) {
    const double v = float_narrower(result)(ew::scalar_f64(base));
    Tensor b0 = ew::ok(op, host_full(v, ew::storage_of(op, result), std::nullopt, x.device()));
    if (auto r = pow_on_vectors(op, b0, x, x.shape(), result)) return finish(std::move(*r), result);
  }
  const double bf = is_float_kind(result) ? float_narrower(result)(ew::scalar_f64(base)) : 0.0;
  // An integral result takes the base wrapped into its dtype first (a base
  // of 2**32 + 1 is 1 for int32, whatever the exponent's sign).
  const int64_t bi = std::holds_alternative<int64_t>(base)
                         ? int_narrower(result)(std::get<int64_t>(base))
                         : static_cast<int64_t>(std::get<double>(base));
  return pow_by_pairs(op, result, x.device(), pow_operand(op, x, result, x.shape()), bf, bi);
}

PyRef pow_tensor_tensor(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  PyTensorBase exponent = tensor_arg(op, args, kwargs, 1, "exponent");
  Tag result = operand_dtype(op, self, exponent);
  refuse_bool(op, result);
  ew::refuse_wide_unsigned("pow", result);
  const Tensor& a = self.tensor();
  const Tensor& b = exponent.tensor();
  ondrel::Shape shape = ew::ok(op, a.shape().broadcast_shape_binary_op(b.shape(), "pow"));
  if (auto r = pow_on_vectors(op, a, b, shape, result)) return finish(std::move(*r), result);
  Tensor base = ew::on_host(op, pow_operand(op, a, result, shape));
  return pow_by_pairs(op, result, a.device(), pow_operand(op, b, result, shape), base);
}

}  // namespace

Tag pow_result_tag(std::string_view op, Tag dtype, bool float_other) {
  refuse_bool(op, dtype);
  return float_other && !is_float_kind(dtype) ? ew::default_float() : dtype;
}


std::span<const OpRow> power_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.pow.Tensor_Scalar", .fn = pow_tensor_scalar, .meta = MetaStride::Elementwise, .rule = autograd::pow_rule, .reads = autograd::Reads::Operands, .float8_gate = float8_pow_tensor_scalar, .meta_kernel = meta::kernel::pow_tensor_scalar},
      {.key = "aten.pow.Scalar", .fn = pow_scalar, .readback = HostReadback::Refused, .float8_gate = float8_pow_scalar, .meta_kernel = meta::kernel::pow_scalar, .grad_fn = "PowBackward2"},
      {.key = "aten.pow.Tensor_Tensor", .fn = pow_tensor_tensor,
        .meta = MetaStride::Elementwise, .float8 = "pow", .readback = HostReadback::Refused, .meta_kernel = meta::kernel::pow_tensor_tensor, .grad_fn = "PowBackward1"},
  };
  return kRows;
}

}  // namespace torch_c::aten
