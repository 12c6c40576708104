// Derivative rules of the complex operators -- abs of a complex tensor, the
// parts, view_as_real / view_as_complex and the pair constructor -- and the
// helpers of the conjugate convention: the gradient of a real loss L with
// respect to z = x + iy is dL/dx + i dL/dy, so a product passes g times the
// conjugate of the other factor, and a real operand keeps the real part of
// the gradient it receives.
#include "autograd/derivative.hpp"
#include "autograd/rules/rules.hpp"
#include "autograd/rules/rules_support.hpp"

namespace torch_c::autograd {

namespace {

// The complex tensor of two real parts, dense and row-major: a gradient
// built of parts is laid out as upstream's, whatever layout the parts had.
PyRef pair(PyRef re, PyRef im) { return contiguous(call(keys::complex, {std::move(re), std::move(im)})); }

}  // namespace

PyRef conj(PyRef v) {
  if (!holds_complex(v.get())) return v;
  return pair(call(keys::real, {v}), neg(call(keys::imag, {v})));
}

PyRef real_part(PyRef v) { return holds_complex(v.get()) ? call(keys::real, {std::move(v)}) : v; }

namespace {

Grads self_only(const RuleCtx& c, PyRef grad) {
  Grads r{bind(c.node, c.env, {"self"}), {}};
  r.grads.push_back(std::move(grad));
  return r;
}

// The complex sign of z given its magnitude m: z / m part by part, 0 where m is 0.
PyRef sgn(const PyRef& z, const PyRef& m) {
  PyRef at_zero = call(keys::eq_Scalar, {m, py_float(0.0)});
  auto unit = [&](PyRef part) {
    return call(keys::masked_fill_Scalar, {div(std::move(part), m), at_zero, py_float(0.0)});
  };
  return pair(unit(call(keys::real, {z})), unit(call(keys::imag, {z})));
}

}  // namespace

// g·sgn(z) (upstream's complex sign); a real operand has no rule here.
Grads abs_rule(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self"});
  PyRef z = need(ops, 0, c.op(), "self").value;
  if (!holds_complex(z.get())) no_rule(c.op());
  return Grads{ops, {mul(c.g(), sgn(z, c.y()))}};
}

// w = r·e^(iθ): r receives Re(conj(g)·sgn(w)) and θ receives Re(conj(g)·iw),
// each summed back to its operand's shape.
Grads polar_rule(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"abs", "angle"});
  const Operand& r = need(ops, 0, c.op(), "abs");
  const Operand& theta = need(ops, 1, c.op(), "angle");
  PyRef w = c.y();
  PyRef gc = conj(c.g());
  Grads out{ops, {PyRef(), PyRef()}};
  if (c.wanted(ops[0]))
    out.grads[0] = reduce_to(call(keys::real, {mul(gc, sgn(w, call(keys::abs, {w})))}), dims(r.value.get()));
  if (c.wanted(ops[1])) {
    PyRef turned = call(keys::mul_Scalar, {w, PyRef::checked(PyComplex_FromDoubles(0.0, 1.0))});
    out.grads[1] = reduce_to(call(keys::real, {mul(gc, std::move(turned))}), dims(theta.value.get()));
  }
  return out;
}

// The real part passes g as g + 0i, the imaginary part as 0 + gi; the real
// part of a real tensor is itself.
Grads real_rule(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self"});
  PyRef x = need(ops, 0, c.op(), "self").value;
  PyRef g = c.g();
  if (!holds_complex(x.get())) return Grads{ops, {g}};
  return Grads{ops, {pair(g, zeros_like(g))}};
}

Grads imag_rule(const RuleCtx& c) {
  PyRef g = c.g();
  return self_only(c, pair(zeros_like(g), g));
}

Grads view_as_real_rule(const RuleCtx& c) {
  return self_only(c, call(keys::view_as_complex, {contiguous(c.g())}));
}

Grads view_as_complex_rule(const RuleCtx& c) {
  return self_only(c, call(keys::view_as_real, {contiguous(c.g())}));
}

// complex(re, im): the parts of g, each summed back to its operand's shape.
Grads complex_rule(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"real", "imag"});
  const Operand& re = need(ops, 0, c.op(), "real");
  const Operand& im = need(ops, 1, c.op(), "imag");
  PyRef g = c.g();
  Grads r{ops, {PyRef(), PyRef()}};
  if (c.wanted(ops[0])) r.grads[0] = reduce_to(call(keys::real, {g}), dims(re.value.get()));
  if (c.wanted(ops[1])) r.grads[1] = reduce_to(call(keys::imag, {g}), dims(im.value.get()));
  return r;
}

}  // namespace torch_c::autograd
