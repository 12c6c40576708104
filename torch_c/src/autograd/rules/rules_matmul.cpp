// Derivative rules of the matrix products: mm, bmm, matmul and addmm.
#include "autograd/derivative.hpp"
#include "autograd/rules/rules.hpp"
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

// matmul with a 1-D operand, formed as upstream forms it: a dot product; the
// rows of x (every dim but the last folded) times w as a vector, whose rows'
// gradient is their outer product, row-major; x as one row times a matrix;
// or a vector times a batch, which multiplies the batch's transpose folded
// into rows by x as a vector (the batch's gradient is then the transpose of
// a row-major outer product).
Grads vector_grads(const RuleCtx& c, const Operands& ops, const PyRef& x, const PyRef& w, const Shape& a, const Shape& b) {
  Grads r{ops, {PyRef(), PyRef()}};
  const bool want_x = c.wanted(ops[0]), want_w = c.wanted(ops[1]);
  const PyRef& g = c.g();
  if (a.size() == 1 && b.size() == 1) {
    if (want_x) r.grads[0] = mul(g, w);
    if (want_w) r.grads[1] = mul(g, x);
    return r;
  }
  if (b.size() == 1) {
    const int64_t k = b[0], rows = product(Shape(a.begin(), a.end() - 1));
    PyRef x2 = reshape(x, {rows, k}), w2 = reshape(w, {k, 1}), g2 = reshape(g, {rows, 1});
    if (want_x) r.grads[0] = reshape(mm(g2, transpose(w2, 0, 1)), a);
    if (want_w) r.grads[1] = reshape(mm(transpose(x2, 0, 1), g2), b);
    return r;
  }
  const int64_t k = a[0];
  if (b.size() == 2) {
    PyRef row = reshape(x, {1, k}), g2 = reshape(g, {1, b[1]});
    if (want_x) r.grads[0] = reshape(mm_first_grad(g2, row, w), a);
    if (want_w) r.grads[1] = mm_second_grad(g2, row, w);
    return r;
  }
  PyRef wt = transpose(w, -2, -1);
  Shape ts = dims(wt.get());
  const int64_t rows = product(Shape(ts.begin(), ts.end() - 1));
  PyRef wt2 = reshape(wt, {rows, k}), x2 = reshape(x, {k, 1}), g2 = reshape(g, {rows, 1});
  if (want_x) r.grads[0] = reshape(mm(transpose(wt2, 0, 1), g2), a);
  if (want_w) r.grads[1] = transpose(reshape(mm(g2, transpose(x2, 0, 1)), ts), -2, -1);
  return r;
}

Grads product_grads(const RuleCtx& c, ProductForm form) {
  const char* second = form == ProductForm::Matmul ? "other" : "mat2";
  Operands ops = bind(c.node, c.env, {"self", second});
  const Operand& x = need(ops, 0, c.op(), "self");
  const Operand& w = need(ops, 1, c.op(), second);
  Shape a = dims(x.value.get()), b = dims(w.value.get());
  if (form == ProductForm::Matmul && (a.size() == 1 || b.size() == 1))
    return vector_grads(c, ops, x.value, w.value, a, b);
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
  if (form == ProductForm::Matmul && b.size() > 2 && (a.size() == 2 || (a.size() == 3 && b.size() == 3 && a[0] == 1 && b[0] > 1))) {
    // A matrix (or a batch of one against a larger batch) times a batch is the
    // transpose of the batch's transpose folded into rows times the
    // matrix's transpose, as upstream forms it: the batch's gradient is the
    // transpose of a row-major one.
    const int64_t m = a[a.size() - 2], k = a.back();
    PyRef bt = transpose(w.value, -2, -1);
    Shape ts = dims(bt.get());
    const int64_t rows = product(Shape(ts.begin(), ts.end() - 1));
    PyRef bt2 = reshape(bt, {rows, k}), at = transpose(reshape(x.value, {m, k}), 0, 1);
    PyRef g2 = reshape(transpose(c.g(), -2, -1), {rows, m});
    if (c.wanted(ops[0])) r.grads[0] = reshape(transpose(mm_second_grad(g2, bt2, at), 0, 1), a);
    if (c.wanted(ops[1])) r.grads[1] = transpose(reshape(mm_first_grad(g2, bt2, at), ts), -2, -1);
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
