// Derivative rules of the complex operators -- abs of a complex tensor, the
// parts, view_as_real / view_as_complex and the pair constructor -- and the
// helpers of the conjugate convention: the gradient of a real loss L with
// respect to z = x + iy is dL/dx + i dL/dy, so a product passes g times the
// conjugate of the other factor, and a real operand keeps the real part of
// the gradient it receives.
#include "autograd/derivative.hpp"
#include "autograd/rules.hpp"
#include "autograd/rules_support.hpp"

namespace torch_c::autograd {

PyRef conj(PyRef v) {
  if (!holds_complex(v.get())) return v;
  return call(keys::complex, {call(keys::real, {v}), neg(call(keys::imag, {v}))});
}

PyRef real_part(PyRef v) { return holds_complex(v.get()) ? call(keys::real, {std::move(v)}) : v; }

namespace {

Grads self_only(const RuleCtx& c, PyRef grad) {
  Grads r{bind(c.node, c.env, {"self"}), {}};
  r.grads.push_back(std::move(grad));
  return r;
}

}  // namespace

// g·sgn(z), sgn(z) = z / |z| part by part and 0 at 0 (upstream's complex
// sign); a real operand has no rule here.
Grads abs_rule(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self"});
  PyRef z = need(ops, 0, c.op(), "self").value;
  if (!holds_complex(z.get())) no_rule(c.op());
  PyRef y = c.y();
  PyRef at_zero = call(keys::eq_Scalar, {y, py_float(0.0)});
  auto unit = [&](PyRef part) {
    return call(keys::masked_fill_Scalar, {div(std::move(part), y), at_zero, py_float(0.0)});
  };
  PyRef sgn = call(keys::complex, {unit(call(keys::real, {z})), unit(call(keys::imag, {z}))});
  return Grads{ops, {mul(c.g(), std::move(sgn))}};
}

// The real part passes g as g + 0i, the imaginary part as 0 + gi; the real
// part of a real tensor is itself.
Grads real_rule(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self"});
  PyRef x = need(ops, 0, c.op(), "self").value;
  PyRef g = c.g();
  if (!holds_complex(x.get())) return Grads{ops, {g}};
  return Grads{ops, {call(keys::complex, {g, zeros_like(g)})}};
}

Grads imag_rule(const RuleCtx& c) {
  PyRef g = c.g();
  return self_only(c, call(keys::complex, {zeros_like(g), g}));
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
