// Derivative rules of the elementwise operators: arithmetic, unary maths,
// activations, selection, the value-preserving operators and dropout.
#include <cmath>
#include <optional>

#include "autograd/derivative.hpp"
#include "autograd/rules/rules.hpp"
#include "autograd/rules/rules_support.hpp"
#include "autograd/direct.hpp"
#include "tensor/tensor.hpp"
#include "ondrel/cpu_backend/gradients/direct_grads.hpp"
#include "ondrel/error.hpp"

namespace torch_c::autograd {
namespace {

PyRef val(const Operand& o) { return o.value; }

Grads unary(const RuleCtx& c, std::initializer_list<const char*> names, PyRef grad) {
  Grads r{bind(c.node, c.env, names), {}};
  r.grads.push_back(std::move(grad));
  return r;
}

// g times the conjugate of a complex alpha (negated to subtract).
PyRef times_conj_alpha(PyRef g, PyObject* alpha, bool subtract) {
  const double sign = subtract ? -1.0 : 1.0;
  PyRef s = PyRef::checked(
      PyComplex_FromDoubles(sign * PyComplex_RealAsDouble(alpha), -sign * PyComplex_ImagAsDouble(alpha)));
  return call(keys::mul_Scalar, {std::move(g), std::move(s)});
}

Grads add_like(const RuleCtx& c, bool subtract) {
  Operands ops = bind(c.node, c.env, {"self", "other", "alpha"});
  PyObject* given = present(ops, 2);
  const bool complex_alpha = given && PyComplex_Check(given);
  double alpha = complex_alpha ? 1.0 : opt_f64(ops, 2, 1.0);
  PyRef g = c.g();
  const Operand& x = need(ops, 0, c.op(), "self");
  Grads r{ops, {c.wanted(ops[0]) ? reduce_to(g, dims(x.value.get())) : PyRef(), PyRef()}};
  if (ops.size() > 1 && c.wanted(ops[1])) {
    PyRef h = complex_alpha ? times_conj_alpha(g, given, subtract)
              : subtract    ? muls(g, -alpha)
              : alpha == 1.0 ? g
                             : muls(g, alpha);
    r.grads[1] = reduce_to(std::move(h), dims(ops[1]->value.get()));
  }
  return r;
}

}  // namespace

Grads add_tensor(const RuleCtx& c) { return add_like(c, false); }
Grads sub_tensor(const RuleCtx& c) { return add_like(c, true); }

Grads add_scalar(const RuleCtx& c) { return unary(c, {"self", "other", "alpha"}, c.g()); }

Grads rsub_scalar(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self", "other", "alpha"});
  double alpha = opt_f64(ops, 2, 1.0);
  return Grads{ops, {muls(c.g(), -alpha)}};
}

namespace {

// g times the conjugate of a number an in-place form took in its Tensor
// slot (`mul_(3)` may bind aten.mul_.Tensor): what the Scalar overload's rule gives.
PyRef times_conj_number(PyRef g, PyObject* v) {
  if (PyComplex_Check(v)) return times_conj_alpha(std::move(g), v, false);
  return call(keys::mul_Scalar, {std::move(g), PyRef::borrow(v)});
}

}  // namespace

Grads mul_tensor(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self", "other"});
  const Operand& x = need(ops, 0, c.op(), "self");
  const Operand& o = need(ops, 1, c.op(), "other");
  Grads r{ops, {PyRef(), PyRef()}};
  if (!tensor::is_tensor(o.value.get())) {
    if (c.wanted(ops[0])) r.grads[0] = times_conj_number(c.g(), o.value.get());
    return r;
  }
  if (c.wanted(ops[0])) r.grads[0] = reduce_to(mul(c.g(), conj(val(o))), dims(x.value.get()));
  if (c.wanted(ops[1])) r.grads[1] = reduce_to(mul(c.g(), conj(val(x))), dims(o.value.get()));
  return r;
}

Grads mul_scalar(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self", "other"});
  if (PyObject* v = present(ops, 1); v && PyComplex_Check(v)) {
    PyRef s = PyRef::checked(PyComplex_FromDoubles(PyComplex_RealAsDouble(v), -PyComplex_ImagAsDouble(v)));
    return Grads{ops, {call(keys::mul_Scalar, {c.g(), std::move(s)})}};
  }
  double s = opt_f64(ops, 1, 1.0);
  return Grads{ops, {muls(c.g(), s)}};
}

Grads div_tensor(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self", "other"});
  const Operand& x = need(ops, 0, c.op(), "self");
  const Operand& o = need(ops, 1, c.op(), "other");
  Grads r{ops, {PyRef(), PyRef()}};
  if (c.wanted(ops[0])) r.grads[0] = reduce_to(div(c.g(), val(o)), dims(x.value.get()));
  // -g * ((a / b) / b), rounded in that order; the quotient is taken again
  // from the operands, so a later write into the result leaves it sound.
  if (c.wanted(ops[1]))
    r.grads[1] = reduce_to(mul(neg(c.g()), div(div(val(x), val(o)), val(o))), dims(o.value.get()));
  return r;
}

Grads div_scalar(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self", "other"});
  double s = opt_f64(ops, 1, 1.0);
  return Grads{ops, {divs(c.g(), s)}};
}

Grads neg_rule(const RuleCtx& c) { return unary(c, {"self"}, neg(c.g())); }
Grads exp_rule(const RuleCtx& c) { return unary(c, {"self"}, mul(c.g(), c.y())); }

// Rules that read "self": binds it, checks it and hands it to `f`.
template <class F>
Grads with_self(const RuleCtx& c, F f) {
  Operands ops = bind(c.node, c.env, {"self"});
  PyRef x = need(ops, 0, c.op(), "self").value;
  return Grads{ops, {f(x)}};
}

Grads log_rule(const RuleCtx& c) {
  return with_self(c, [&](PyRef x) { return div(c.g(), x); });
}

Grads sin_rule(const RuleCtx& c) {
  return with_self(c, [&](PyRef x) { return mul(c.g(), call(keys::cos, {x})); });
}

Grads cos_rule(const RuleCtx& c) {
  return with_self(c, [&](PyRef x) { return neg(mul(c.g(), call(keys::sin, {x}))); });
}

Grads sqrt_rule(const RuleCtx& c) { return unary(c, {"self"}, div(muls(c.g(), 0.5), c.y())); }
Grads rsqrt_rule(const RuleCtx& c) {
  // The gradient is scaled first (exact), so the product takes its layout
  // from the scaled gradient before the result's powers, as upstream's does.
  return unary(c, {"self"}, mul(muls(c.g(), -0.5), call(keys::pow_Tensor_Scalar, {c.y(), py_float(3.0)})));
}

namespace {

// A gradient formed by one direct kernel over the plain CPU float tensors
// a and g of one dtype; none when the direct path is closed or the operands
// do not qualify. The kernel writes a contiguous result, which is the layout
// the elementwise rule gives only for contiguous operands.
template <class Kernel>
std::optional<PyRef> direct_pair(const RuleCtx& c, PyObject* a, PyObject* g, Kernel kernel) {
  if (!c.direct) return std::nullopt;
  auto ta = plain_cpu_float(a), tg = plain_cpu_float(g);
  if (!ta || !tg || ta->dtype() != tg->dtype() || ta->dims() != tg->dims()) return std::nullopt;
  if (!ta->is_contiguous() || !tg->is_contiguous()) return std::nullopt;
  auto r = ta->dtype() == ondrel::DType::F64 ? kernel(double{}, *ta, *tg) : kernel(float{}, *ta, *tg);
  if (!r.ok()) return std::nullopt;
  return wrap_result(std::move(r).value());
}

}  // namespace

Grads pow_rule(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self", "exponent"});
  double e = opt_f64(ops, 1, 1.0);
  PyRef x = need(ops, 0, c.op(), "self").value;
  PyRef g = c.g();
  // x ** 0 is 1 everywhere, x == 0 included: its gradient is 0, not the
  // 0 * inf the general formula gives there; new row-major zeros, as
  // upstream's, whatever the layout of x.
  if (e == 0.0) return Grads{ops, {zeros_shaped(x, dims(x.get()))}};
  if (e == 1.0 || e == 2.0 || e == 3.0) {
    const int n = static_cast<int>(e);
    auto direct = direct_pair(c, x.get(), g.get(), [n](auto f, const ondrel::Tensor& a, const ondrel::Tensor& d) {
      return ondrel::cpu::small_power_grad<decltype(f)>(a, d, n);
    });
    if (direct) return Grads{ops, {std::move(*direct)}};
  }
  // The power is scaled before the gradient multiplies it, as the direct
  // kernel does: 2 * x may overflow where g * x does not.
  return Grads{ops, {mul(g, muls(call(keys::pow_Tensor_Scalar, {x, py_float(e - 1.0)}), e))}};
}

// float16 and bfloat16 operands of tanh, sigmoid (bfloat16), silu and gelu
// take the gradient in float32, rounded once, as upstream's fused kernels do.
Grads tanh_rule(const RuleCtx& c) {
  return unary(c, {"self"}, rounded_once(c.y(), [&](PyRef g, PyRef y) {
    auto direct = direct_pair(c, y.get(), g.get(), [](auto f, const ondrel::Tensor& a, const ondrel::Tensor& d) {
      return ondrel::cpu::tanh_grad<decltype(f)>(a, d);
    });
    if (direct) return std::move(*direct);
    return mul(g, call(keys::rsub_Scalar, {mul(y, y), py_float(1.0)}));
  }, c.g(), c.y()));
}

Grads sigmoid_rule(const RuleCtx& c) {
  PyRef y = c.y();
  if (!half_width(y.get()))
    return unary(c, {"self"}, mul(c.g(), mul(y, call(keys::rsub_Scalar, {y, py_float(1.0)}))));
  // upstream's float16 kernel rounds after each of its two products.
  auto steps = [](PyRef g, PyRef yw) { return mul(mul(g, call(keys::rsub_Scalar, {yw, py_float(1.0)})), yw); };
  if (holds_float16(y.get())) return unary(c, {"self"}, steps(c.g(), y));
  return unary(c, {"self"}, rounded_once(y, steps, c.g(), y));
}

Grads relu_rule(const RuleCtx& c) {
  PyRef y = c.y(), g = c.g();
  auto direct = direct_pair(c, y.get(), g.get(), [](auto f, const ondrel::Tensor& a, const ondrel::Tensor& d) {
    return ondrel::cpu::relu_grad<decltype(f)>(a, d);
  });
  if (direct) return unary(c, {"self"}, std::move(*direct));
  // Zero where the result is at most zero; a NaN result passes the gradient on.
  PyRef m = call(keys::le_Scalar, {c.y(), py_float(0.0)});
  return unary(c, {"self"}, call(keys::where_ScalarSelf, {m, py_float(0.0), c.g()}));
}

// clamp, clip and clamp_min: the gradient passes where the operand lies
// within the bounds given (a bound included), 0 elsewhere and at NaN; each
// bound's selection is laid out as the operand is.
Grads clamp_rule(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self", "min", "max"});
  PyRef x = need(ops, 0, c.op(), "self").value;
  PyRef g = c.g();
  for (const auto& [at, key] : {std::pair{std::size_t{1}, keys::ge_Scalar}, std::pair{std::size_t{2}, keys::le_Scalar}})
    if (PyObject* bound = present(ops, at))
      g = call(keys::where_ScalarOther, {call(key, {x, PyRef::borrow(bound)}), g, py_float(0.0)});
  return Grads{ops, {g}};
}

Grads silu_rule(const RuleCtx& c) {
  return with_self(c, [&](PyRef self) {
    return rounded_once(self, [](PyRef g, PyRef x) {
      PyRef s = call(keys::sigmoid, {x});
      PyRef t = call(keys::rsub_Scalar, {s, py_float(1.0)});
      PyRef u = mul(x, t);
      PyRef v = call(keys::add_Scalar, {u, py_float(1.0)});
      PyRef w = mul(s, v);
      return mul(g, w);
    }, c.g(), self);
  });
}

Grads gelu_rule(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self", "approximate"});
  std::string approx = "none";
  if (PyObject* a = present(ops, 1))
    if (PyUnicode_Check(a)) approx = str_of(a);
  if (approx != "none") {
    raise(PyExc_NotImplementedError, "torch._C tape: gelu(approximate=" + ondrel::debug_quoted(approx) +
                                         ") has a different derivative from the exact one, and only the exact one is "
                                         "written here");
  }
  PyRef x = need(ops, 0, c.op(), "self").value;
  PyRef g = c.g();
  if (c.direct) {
    auto tx = plain_cpu(x.get(), dtype::TorchDType::BFloat16), tg = plain_cpu(g.get(), dtype::TorchDType::BFloat16);
    if (tx && tg && tx->dims() == tg->dims() && tx->is_contiguous() && tg->is_contiguous())
      if (auto r = ondrel::cpu::gelu_grad_bf16(*tx, *tg); r.ok()) return Grads{ops, {wrap_result(std::move(r).value())}};
  }
  return Grads{ops, {rounded_once(x, [&](PyRef gw, PyRef xw) {
    auto direct = direct_pair(c, xw.get(), gw.get(), [](auto f, const ondrel::Tensor& a, const ondrel::Tensor& d) {
      return ondrel::cpu::gelu_grad<decltype(f)>(a, d);
    });
    if (direct) return std::move(*direct);
    PyRef cdf = muls(call(keys::add_Scalar, {call(keys::erf, {muls(xw, 0.7071067811865476)}), py_float(1.0)}), 0.5);
    PyRef pdf = muls(mul(xw, call(keys::exp, {muls(mul(xw, xw), -0.5)})), 0.3989422804014327);
    return mul(gw, add(cdf, pdf));
  }, g, x)}};
}

Grads where_rule(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"condition", "self", "other"});
  PyRef cond = need(ops, 0, c.op(), "condition").value;
  PyRef g = c.g();
  const Operand& x = need(ops, 1, c.op(), "self");
  const Operand& o = need(ops, 2, c.op(), "other");
  Grads r{ops, {PyRef(), PyRef(), PyRef()}};
  // The zero is a number, as upstream's formula has it: the gradient's
  // layout follows the condition and the incoming gradient alone.
  if (c.wanted(ops[1]))
    r.grads[1] = reduce_to(call(keys::where_ScalarOther, {cond, g, py_float(0.0)}), dims(x.value.get()));
  if (c.wanted(ops[2]))
    r.grads[2] = reduce_to(call(keys::where_ScalarSelf, {cond, py_float(0.0), g}), dims(o.value.get()));
  return r;
}

Grads masked_fill_rule(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self", "mask", "value"});
  PyRef mask = need(ops, 1, c.op(), "mask").value;
  const Operand& x = need(ops, 0, c.op(), "self");  // a mask may have widened it
  return Grads{ops, {reduce_to(call(keys::masked_fill_Scalar, {c.g(), mask, py_float(0.0)}), dims(x.value.get()))}};
}

Grads identity_mf(const RuleCtx& c) { return unary(c, {"self", "memory_format"}, c.g()); }
Grads identity(const RuleCtx& c) { return unary(c, {"self"}, c.g()); }
Grads detach_rule(const RuleCtx& c) { return Grads{bind(c.node, c.env, {"self"}), {PyRef()}}; }

// The gradient goes back to the operand's dtype and, for a move between
// devices, to the operand's device.
Grads to_copy_rule(const RuleCtx& c) {
  return with_self(c, [&](PyRef x) {
    PyRef dt = PyRef::checked(PyObject_GetAttrString(x.get(), "dtype"));
    PyRef g = holds_complex(x.get()) ? c.g() : real_part(c.g());
    PyRef device = PyRef::checked(PyObject_GetAttrString(x.get(), "device"));
    PyRef g_device = PyRef::checked(PyObject_GetAttrString(g.get(), "device"));
    const int same = PyObject_RichCompareBool(device.get(), g_device.get(), Py_EQ);
    if (same < 0) throw PyErrSet{};
    if (same) return call_kw(keys::_to_copy, {std::move(g)}, {{"dtype", dt}});
    return call_kw(keys::_to_copy, {std::move(g)}, {{"dtype", dt}, {"device", device}});
  });
}

Grads dropout_rule(const RuleCtx& c) {
  if (c.has_grad(1))
    raise(PyExc_NotImplementedError,
          "torch._C tape: a gradient reached native_dropout's mask, which is a bool record of which elements survived "
          "rather than a differentiable value");
  if (!c.has_grad(0)) missing(keys::native_dropout, "grad");
  PyRef g = c.out_grads[0];
  if (c.out_values.size() < 2)
    raise(PyExc_NotImplementedError, "torch._C tape: native_dropout's gradient reads the mask this op returns, and this "
                                     "node recorded " + std::to_string(c.out_values.size()) + " result(s)");
  Operands ops = bind(c.node, c.env, {"input", "p", "train"});
  double p = opt_f64(ops, 1, 0.5);
  bool train = opt_bool(ops, 2, true);
  double scale = !train ? 1.0 : p == 1.0 ? 0.0 : 1.0 / (1.0 - p);
  return Grads{ops, {muls(mul(g, c.value(1)), scale)}};
}

}  // namespace torch_c::autograd
