// Derivative rules of the in-place writes the tape records (add_ and sub_
// share the out-of-place rules): a write whose operand is in the graph makes
// its receiver the write's result. Each rule reads only shapes and index
// operands, never the receiver's overwritten values, so a later write into
// the same storage leaves it sound.
#include "autograd/derivative.hpp"
#include "autograd/rules/rules.hpp"
#include "autograd/sweep.hpp"

namespace torch_c::autograd {
namespace {

// An overwrite stays in its receiver's graph: the old values were replaced,
// so the gradient they get is zero (upstream's answer, not None).
PyRef overwritten(const RuleCtx& c, const Operands& ops) {
  return c.wanted(ops[0]) ? zeros_like(c.g()) : PyRef();
}

}  // namespace

Grads copy_rule(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self", "src", "non_blocking"});
  // A copy's receiver gets new zeros of its shape, contiguous whatever the
  // gradient's layout, as upstream's do.
  PyRef g = c.g();
  Grads r{ops, {c.wanted(ops[0]) ? zeros_shaped(g, dims(g.get())) : PyRef(), PyRef(), PyRef()}};
  if (ops.size() > 1 && c.wanted(ops[1])) r.grads[1] = reduce_to(c.g(), dims(ops[1]->value.get()));
  return r;
}

Grads index_add_rule(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self", "dim", "index", "source", "alpha"});
  double alpha = opt_f64(ops, 4, 1.0);
  PyRef g = c.g();
  Grads r{ops, {c.wanted(ops[0]) ? g : PyRef(), PyRef(), PyRef(), PyRef(), PyRef()}};
  if (ops.size() > 3 && c.wanted(ops[3])) {
    const Operand& index = need(ops, 2, c.op(), "index");
    PyRef picked = call(keys::index_select, {g, py_int(opt_i64(ops, 1, 0)), index.value});
    if (alpha != 1.0) picked = muls(std::move(picked), alpha);
    r.grads[3] = reshape(std::move(picked), dims(ops[3]->value.get()));
  }
  return r;
}

namespace {

// Without accumulate the written positions lose their old values, so the
// receiver's gradient is zero there; the values receive the gradient at the
// positions they were written to, summed over their broadcast dimensions.
}  // namespace

Grads index_put_rule(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self", "indices", "values", "accumulate"});
  bool accumulate = opt_bool(ops, 3, false);
  const Operand& indices = need(ops, 1, c.op(), "indices");
  PyRef g = c.g();
  Grads r{ops, {PyRef(), PyRef(), PyRef(), PyRef()}};
  if (c.wanted(ops[0])) {
    if (accumulate) {
      r.grads[0] = g;
    } else {
      PyRef kept = call(keys::clone, {g});
      PyRef zero = zeros_shaped(g, Shape{});
      call(keys::index_put_, {kept, indices.value, zero, PyRef::borrow(Py_False)});
      r.grads[0] = std::move(kept);
    }
  }
  if (ops.size() > 2 && c.wanted(ops[2]))
    r.grads[2] = reduce_to(call(keys::index_Tensor, {g, indices.value}), dims(ops[2]->value.get()));
  return r;
}

namespace {

// A fill overwrites every element of its receiver: the old values get a zero
// gradient; a tensor fill value receives the sum of the gradient.
}  // namespace

Grads fill_rule(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self", "value"});
  Grads r{ops, {overwritten(c, ops), PyRef()}};
  if (ops.size() > 1 && c.wanted(ops[1])) r.grads[1] = reduce_to(c.g(), dims(ops[1]->value.get()));
  return r;
}

Grads zero_rule(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self"});
  return Grads{ops, {overwritten(c, ops)}};
}

namespace {

// A gather by index tensors: the gradient goes back to the positions each
// element was read from, repeats summed.
}  // namespace

Grads index_rule(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self", "indices"});
  Grads r{ops, {PyRef(), PyRef()}};
  if (c.wanted(ops[0])) {
    const Operand& indices = need(ops, 1, c.op(), "indices");
    // New contiguous zeros of self's shape, whatever self's layout, as upstream's.
    PyRef g = zeros_shaped(c.g(), dims(need(ops, 0, c.op(), "self").value.get()));
    call(keys::index_put_, {g, indices.value, c.g(), PyRef::borrow(Py_True)});
    r.grads[0] = std::move(g);
  }
  return r;
}

}  // namespace torch_c::autograd
