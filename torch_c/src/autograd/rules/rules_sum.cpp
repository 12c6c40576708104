// Derivative rules of the sum and the mean, over every element or along
// dimensions: the gradient spread back over the reduced elements.
#include "autograd/derivative.hpp"
#include "autograd/rules/rules.hpp"

namespace torch_c::autograd {

Grads sum_rule(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self", "dtype"});
  Shape s = dims(need(ops, 0, c.op(), "self").value.get());
  PyRef h = reshape(c.g(), Shape(s.size(), 1));
  return Grads{ops, {expand_to(std::move(h), s)}};
}

Grads mean_rule(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self", "dtype"});
  Shape s = dims(need(ops, 0, c.op(), "self").value.get());
  auto n = static_cast<double>(product(s));
  PyRef h = reshape(c.g(), Shape(s.size(), 1));
  return Grads{ops, {divs(expand_to(std::move(h), s), n)}};
}

namespace {

// The sum along dimensions spreads the gradient back over them (an expanded
// view); the mean then divides the spread gradient by their count.
Grads sum_or_mean_dim_grads(const RuleCtx& c, bool mean) {
  Operands ops = bind(c.node, c.env, {"self", "dim", "keepdim", "dtype"});
  Shape s = dims(need(ops, 0, c.op(), "self").value.get());
  auto rank = static_cast<int64_t>(s.size());
  const bool none = ops.size() > 1 && ops[1] && ops[1]->value.get() == Py_None;
  Shape d = none ? Shape{} : i64_list(ops, 1, "dim", c.op());
  for (int64_t& v : d) v = norm_dim(v, rank);
  // No dimensions named (None or an empty list) reduces them all.
  if (d.empty())
    for (int64_t v = 0; v < rank; ++v) d.push_back(v);
  bool keepdim = opt_bool(ops, 2, false);
  Shape k = s;
  for (int64_t v : d)
    if (rank > 0) k[static_cast<std::size_t>(v)] = 1;
  PyRef g = c.g();
  if (!keepdim) g = reshape(std::move(g), k);
  g = expand_to(std::move(g), s);
  if (mean) {
    // Divided after the spread, so the gradient is a new tensor laid out as
    // the elementwise rule lays out the spread one.
    double n = 1;
    for (int64_t v : d) n *= rank > 0 ? static_cast<double>(s[static_cast<std::size_t>(v)]) : 1.0;
    g = divs(std::move(g), n);  // a dense gradient, as the division makes it
  }
  return Grads{ops, {std::move(g)}};
}

}  // namespace

Grads sum_dim_rule(const RuleCtx& c) { return sum_or_mean_dim_grads(c, false); }
Grads mean_dim_rule(const RuleCtx& c) { return sum_or_mean_dim_grads(c, true); }

}  // namespace torch_c::autograd
