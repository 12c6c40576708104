// Derivative rules of the matrix products: mm, bmm, matmul and addmm.
#include "autograd/derivative.hpp"
#include "autograd/rules.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::autograd {
namespace {

// A 2-D operand laid out column by column (a transposed contiguous matrix, as
// a Linear layer's weight.t()). Its gradient is then formed as the transpose
// of the product in the other order, as upstream forms it: the same bits as
// upstream's, and the leaf behind the transpose gets a row-major gradient.
bool column_major(PyObject* v) {
  std::optional<tensor::SharedBorrow> b = tensor::try_borrow(v);
  if (!b) return false;
  std::span<const std::size_t> d = (*b)->dims();
  if (d.size() != 2) return false;
  tensor::Dims st = (*b)->layout_stride();
  return st.size() == 2 && st[0] == 1 && static_cast<std::size_t>(st[1]) == d[0];
}

PyRef mm(PyRef a, PyRef b) { return call(keys::mm, {std::move(a), std::move(b)}); }

// d(m1 @ m2)/d m1 and / d m2 for 2-D m1 and m2.
PyRef mm_first_grad(const PyRef& g, const PyRef& m1, const PyRef& m2) {
  if (column_major(m1.get())) return transpose(mm(m2, transpose(g, 0, 1)), 0, 1);
  return mm(g, transpose(m2, -2, -1));
}
PyRef mm_second_grad(const PyRef& g, const PyRef& m1, const PyRef& m2) {
  if (column_major(m2.get())) return transpose(mm(transpose(g, 0, 1), m1), 0, 1);
  return mm(transpose(m1, -2, -1), g);
}

// The products' one rule; `matmul` names its second operand "other" and
// folds a batch of rows times one matrix into one product.
enum class ProductForm : uint8_t { Mm, Bmm, Matmul };

Grads product_grads(const RuleCtx& c, ProductForm form) {
  const char* second = form == ProductForm::Matmul ? "other" : "mat2";
  Operands ops = bind(c.node, c.env, {"self", second});
  const Operand& x = need(ops, 0, c.op(), "self");
  const Operand& w = need(ops, 1, c.op(), second);
  Shape a = dims(x.value.get()), b = dims(w.value.get());
  if (a.size() < 2 || b.size() < 2)
    raise(PyExc_NotImplementedError, "torch._C tape: " + std::string(c.op()) +
                                         " with a 1-D operand contracts a dimension away, and that case is not "
                                         "written here -- shapes were " +
                                         list_text(a) + " and " + list_text(b));
  Grads r{ops, {PyRef(), PyRef()}};
  // Two matrices: matmul is mm, as upstream records it.
  if (form != ProductForm::Bmm && a.size() == 2 && b.size() == 2) {
    if (c.wanted(ops[0])) r.grads[0] = mm_first_grad(c.g(), x.value, w.value);
    if (c.wanted(ops[1])) r.grads[1] = mm_second_grad(c.g(), x.value, w.value);
    return r;
  }
  if (form == ProductForm::Matmul && a.size() > 2 && b.size() == 2) {
    // A batch of rows times one matrix is one product of the rows folded
    // together, as upstream forms it: the matrix's gradient is a single
    // product over every row (no per-batch products summed afterwards, and
    // no batch-sized intermediate), and the rows' gradient one product too.
    const int64_t rows = product(Shape(a.begin(), a.end() - 1));
    PyRef x2 = reshape(x.value, {rows, a.back()});
    PyRef g2 = reshape(c.g(), {rows, b.back()});
    if (c.wanted(ops[0])) r.grads[0] = reshape(mm_first_grad(g2, x2, w.value), a);
    if (c.wanted(ops[1])) r.grads[1] = mm_second_grad(g2, x2, w.value);
    return r;
  }
  if (c.wanted(ops[0])) r.grads[0] = reduce_to(matmul(c.g(), transpose(w.value, -2, -1)), a);
  if (c.wanted(ops[1])) r.grads[1] = reduce_to(matmul(transpose(x.value, -2, -1), c.g()), b);
  return r;
}

}  // namespace

Grads mm_rule(const RuleCtx& c) { return product_grads(c, ProductForm::Mm); }
Grads bmm_rule(const RuleCtx& c) { return product_grads(c, ProductForm::Bmm); }
Grads matmul_rule(const RuleCtx& c) { return product_grads(c, ProductForm::Matmul); }

Grads addmm_rule(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self", "mat1", "mat2", "beta", "alpha"});
  double beta = opt_f64(ops, 3, 1.0), alpha = opt_f64(ops, 4, 1.0);
  const Operand& x = need(ops, 0, c.op(), "self");
  const Operand& m1 = need(ops, 1, c.op(), "mat1");
  const Operand& m2 = need(ops, 2, c.op(), "mat2");
  Grads r{ops, {PyRef(), PyRef(), PyRef()}};
  if (c.wanted(ops[0])) r.grads[0] = reduce_to(beta == 1.0 ? c.g() : muls(c.g(), beta), dims(x.value.get()));
  auto scaled = [&](PyRef v) { return alpha == 1.0 ? v : muls(std::move(v), alpha); };
  if (c.wanted(ops[1])) r.grads[1] = scaled(mm_first_grad(c.g(), m1.value, m2.value));
  if (c.wanted(ops[2])) r.grads[2] = scaled(mm_second_grad(c.g(), m1.value, m2.value));
  return r;
}

}  // namespace torch_c::autograd
