// Derivative rules of the shape and indexing operators (views, selects,
// slices, splits), concatenation and padding.
#include <algorithm>

#include "autograd/derivative.hpp"
#include "autograd/rules/rules.hpp"
#include "autograd/rules/rules_support.hpp"
#include "autograd/direct.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::autograd {
namespace {

// Padding widths run from the last dimension backwards as (before, after) pairs, which is the
// order put_back builds them in. The fill is zero because input elements the forward left out get
// no gradient.
PyRef pad_nd(PyRef t, const Shape& pad) {
  return call(keys::constant_pad_nd, {std::move(t), py_list(pad), py_float(0.0)});
}

}  // namespace

// A view keeps the elements and their order, so reshaping to the input's own shape undoes it. The
// size operand, which may hold an inferred -1, is never read.
Grads view_rule(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self", "size"});
  Shape s = dims(need(ops, 0, c.op(), "self").value.get());
  return Grads{ops, {reshape(c.g(), s)}};
}

// An element that was repeated by the expand collects the sum of its copies' gradients: for {3, 1}
// expanded to {2, 3, 4}, the sum runs over the 2 and the 4 and leaves {3, 1}.
Grads expand_rule(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self", "size", "implicit"});
  Shape s = dims(need(ops, 0, c.op(), "self").value.get());
  return Grads{ops, {reduce_to(c.g(), s)}};
}

Grads t_rule(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self"});
  return Grads{ops, {call(keys::t, {c.g()})}};
}

Grads transpose_rule(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self", "dim0", "dim1"});
  // Swapping the same two dimensions again is the inverse. Negative values can go through
  // unchanged, since the gradient has the same rank as the input.
  int64_t d0 = opt_i64(ops, 1, 0), d1 = opt_i64(ops, 2, 1);
  return Grads{ops, {transpose(c.g(), d0, d1)}};
}

Grads permute_rule(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self", "dims"});
  Shape d = i64_list(ops, 1, "dims", c.op());
  auto n = static_cast<int64_t>(d.size());
  Shape inv(d.size(), 0);
  // Output dimension i came from input dimension d[i], so the inverse sends d[i] back to i: dims
  // (2, 0, 1) give inv (1, 2, 0). A negative entry must be normalized first because it is used as
  // an index here.
  for (int64_t i = 0; i < n; ++i) inv[static_cast<std::size_t>(norm_dim(d[static_cast<std::size_t>(i)], n))] = i;
  return Grads{ops, {call(keys::permute, {c.g(), py_list(inv)})}};
}

namespace {

// The pad list that puts a block back at [before, size - after) of dim d.
Shape put_back(int64_t rank, int64_t d, int64_t before, int64_t after) {
  // The list covers the last dimension back to d and stops there, leaving the dimensions before d
  // unpadded. With rank 3 and d = 1 it is {0, 0, before, after}. d must already be non-negative.
  Shape pad(static_cast<std::size_t>(2 * (rank - d)), 0);
  pad[static_cast<std::size_t>(2 * (rank - 1 - d))] = before;
  pad[static_cast<std::size_t>(2 * (rank - 1 - d) + 1)] = after;
  return pad;
}

}  // namespace

Grads select_rule(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self", "dim", "index"});
  Shape s = dims(need(ops, 0, c.op(), "self").value.get());
  auto rank = static_cast<int64_t>(s.size());
  int64_t d = norm_dim(opt_i64(ops, 1, 0), rank);
  int64_t size = s[static_cast<std::size_t>(d)];
  int64_t i = opt_i64(ops, 2, 0);
  // Both pad widths are computed from i, so it has to count from the front. For size 5 and index
  // -2, i becomes 3: three zeros before and one after the restored slot make 5 again.
  if (i < 0) i += size;
  PyRef u = call(keys::unsqueeze, {c.g(), py_int(d)});
  return Grads{ops, {pad_nd(std::move(u), put_back(rank, d, i, size - 1 - i))}};
}

Grads slice_rule(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self", "dim", "start", "end", "step"});
  Shape s = dims(need(ops, 0, c.op(), "self").value.get());
  auto rank = static_cast<int64_t>(s.size());
  // Kept as given for the stepped branch, which hands it to the slice operator as is; only the
  // padding branch needs it normalized.
  int64_t d = opt_i64(ops, 1, 0);
  int64_t step = opt_i64(ops, 4, 1);
  if (step != 1) {
    // Every step-th row: the gradient is written through the same slice of zeros.
    PyRef g = c.g();
    // The slice below is a view of z, so copying the gradient into it fills z itself, and the
    // positions the step skipped stay zero. Reusing the forward's bounds, with None for an absent
    // one, selects the same positions.
    PyRef z = zeros_shaped(g, s);
    auto bound = [&](std::size_t i) { return PyRef::borrow(present(ops, i) ? present(ops, i) : Py_None); };
    PyRef rows = call(keys::slice_Tensor, {z, py_int(d), bound(2), bound(3), py_int(step)});
    call(keys::copy_, {rows, g});
    return Grads{ops, {z}};
  }
  d = norm_dim(d, rank);
  int64_t size = s[static_cast<std::size_t>(d)];
  int64_t start = opt_i64(ops, 2, 0);
  // Out-of-range starts are clamped as slicing does: with size 4, -10 becomes 0 and 9 becomes 4.
  start = start < 0 ? std::max<int64_t>(start + size, 0) : std::min(start, size);
  // The length is read from the forward's result, so end needs no clamping of its own. Size 10,
  // start 2 and length 3 leave 5 zeros after the block; an empty slice has length 0 and yields all
  // zeros.
  int64_t n = dims(c.y().get())[static_cast<std::size_t>(d)];
  return Grads{ops, {pad_nd(c.g(), put_back(rank, d, start, size - (start + n)))}};
}

Grads split_rule(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self", "split_size", "dim"});
  auto rank = static_cast<int64_t>(dims(need(ops, 0, c.op(), "self").value.get()).size());
  int64_t d = opt_i64(ops, 2, 0);
  if (c.out_values.empty())
    raise(PyExc_NotImplementedError,
          "torch._C tape: split's gradient needs the chunks the forward produced and this node recorded none");
  PyRef parts = PyRef::checked(PyList_New(0));
  for (std::size_t i = 0; i < c.out_values.size(); ++i) {
    // A chunk without a gradient still needs zeros of its own shape, otherwise the later chunks
    // would land at the wrong offset in the concatenation. Chunk sizes come from the recorded
    // outputs, so split_size is not read.
    PyRef part = c.has_grad(i) ? c.out_grads[i] : zeros_like(c.value(i));
    if (PyList_Append(parts.get(), part.get()) < 0) throw PyErrSet{};
  }
  return Grads{ops, {call(keys::cat, {parts, py_int(norm_dim(d, rank))})}};
}

// Reversing the same dimensions a second time restores the order.
Grads flip_rule(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self", "dims"});
  return Grads{ops, {call(keys::flip, {c.g(), py_list(i64_list(ops, 1, "dims", c.op()))})}};
}

// Each operand is one position of the new dimension.
Grads stack_rule(const RuleCtx& c) {
  // The list's tensors are bound one operand each, so that gradient i belongs to tensor i; the
  // second binding serves only to read dim.
  Operands elems = bind_list(c.node, c.env);
  Operands ops = bind(c.node, c.env, {"tensors", "dim"});
  auto rank = static_cast<int64_t>(dims(c.y().get()).size());
  // Normalized against the result's rank, one more than the operands': stacking rank-2 tensors
  // along -1 means dimension 2.
  PyRef d = py_int(norm_dim(opt_i64(ops, 1, 0), rank));
  Grads r{elems, std::vector<PyRef>(elems.size())};
  for (std::size_t i = 0; i < elems.size(); ++i)
    if (elems[i] && c.wanted(elems[i])) r.grads[i] = call(keys::select_int, {c.g(), d, py_int(static_cast<int64_t>(i))});
  return r;
}

// The results' gradients stacked back along the dimension (zeros where a
// result received none).
Grads unbind_rule(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self", "dim"});
  // The input's rank is also the rank of the stacked gradient, so a negative dim resolves to the
  // dimension that was removed.
  auto rank = static_cast<int64_t>(dims(need(ops, 0, c.op(), "self").value.get()).size());
  if (c.out_values.empty())
    raise(PyExc_NotImplementedError,
          "torch._C tape: unbind's gradient needs the pieces the forward produced and this node recorded none");
  PyRef parts = PyRef::checked(PyList_New(0));
  for (std::size_t i = 0; i < c.out_values.size(); ++i) {
    PyRef part = c.has_grad(i) ? c.out_grads[i] : zeros_like(c.value(i));
    if (PyList_Append(parts.get(), part.get()) < 0) throw PyErrSet{};
  }
  return Grads{ops, {call(keys::stack, {parts, py_int(norm_dim(opt_i64(ops, 1, 0), rank))})}};
}

namespace {

// Each result is its operand expanded to the common shape, so each gradient
// sums back over the dimensions that operand was broadcast along.
}  // namespace

Grads broadcast_tensors_rule(const RuleCtx& c) {
  Operands elems = bind_list(c.node, c.env);
  Grads r{elems, std::vector<PyRef>(elems.size())};
  // Output i pairs with operand i alone, so an output without a gradient leaves a null entry here
  // instead of zeros.
  for (std::size_t i = 0; i < elems.size(); ++i)
    if (elems[i] && c.has_grad(i) && c.wanted(elems[i])) r.grads[i] = reduce_to(c.out_grads[i], dims(elems[i]->value.get()));
  return r;
}

Grads cat_rule(const RuleCtx& c) {
  Operands elems = bind_list(c.node, c.env);
  Operands ops = bind(c.node, c.env, {"tensors", "dim"});
  auto rank = static_cast<int64_t>(dims(c.y().get()).size());
  int64_t d = norm_dim(opt_i64(ops, 1, 0), rank);
  // Start of the current operand's block in the result. Lengths 2 and 3 take [0, 2) and then [2,
  // 5); narrow is given the end position, not a length.
  int64_t offset = 0;
  Grads r{elems, {}};
  for (const std::optional<Operand>& e : elems) {
    Shape s = dims(e->value.get());
    if (static_cast<int64_t>(s.size()) != rank) {
      if (product(s) != 0)
        raise(PyExc_NotImplementedError, "torch._C tape: cat was given a " + list_text(s) + " operand and a rank-" +
                                             std::to_string(rank) +
                                             " result, and only the empty-tensor exemption explains that");
      // An empty operand of another rank occupies no part of the result, so offset stays put, but
      // it still needs an entry to keep the gradients aligned with the operands.
      r.grads.push_back(zeros_like(e->value));
      continue;
    }
    int64_t len = s[static_cast<std::size_t>(d)];
    r.grads.push_back(narrow(c.g(), d, offset, offset + len));
    offset += len;
  }
  return r;
}

Grads pad_rule(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self", "pad", "value"});
  Shape s = dims(need(ops, 0, c.op(), "self").value.get());
  auto rank = static_cast<int64_t>(s.size());
  Shape pad = i64_list(ops, 1, "pad", c.op());
  PyRef g = c.g();
  // A crop's gradient pads back with zeros: the pad by the negated widths.
  if (std::any_of(pad.begin(), pad.end(), [](int64_t p) { return p < 0; })) {
    // One negative width sends the whole list this way, and mixed signs work too: (-1, 2) turns
    // size 5 into 6, and (1, -2) turns the gradient's 6 back into 5.
    Shape back(pad.size());
    std::transform(pad.begin(), pad.end(), back.begin(), [](int64_t p) { return -p; });
    return Grads{ops, {call(keys::constant_pad_nd, {std::move(g), py_list(back), py_float(0.0)})}};
  }
  // Pair k belongs to dimension rank - 1 - k. With size 4 padded by (1, 2) to 7, the input's part
  // of the gradient is [1, 5).
  for (std::size_t k = 0; 2 * k < pad.size(); ++k) {
    int64_t before = pad[2 * k], after = 2 * k + 1 < pad.size() ? pad[2 * k + 1] : 0;
    if (before == 0 && after == 0) continue;
    int64_t dim = rank - 1 - static_cast<int64_t>(k);
    g = narrow(std::move(g), dim, before, before + s[static_cast<std::size_t>(dim)]);
  }
  // The crop is a new tensor laid out as the gradient is, as a pad by the
  // negated widths would make.
  return Grads{ops, {call(keys::clone, {std::move(g)})}};
}

}  // namespace torch_c::autograd
