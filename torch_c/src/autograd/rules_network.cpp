// Derivative rules of the network operators: convolution, attention, pooling,
// batch and layer normalisation, the negative log-likelihood and embedding.
// Each covers a precise case and refuses the rest by name.
#include <array>
#include <cmath>
#include <limits>

#include "autograd/derivative.hpp"
#include "autograd/rules.hpp"
#include "autograd/direct.hpp"
#include "python/gil.hpp"
#include "ondrel/cpu_backend/gradients/direct_grads.hpp"
#include "ondrel/cpu_backend/attention/attention.hpp"

namespace torch_c::autograd {
namespace {

// Computes operand gradients for convolution, attention, pooling, normalisation, negative
// log-likelihood and embedding. A rule binds the node's operands, checks that the case is one it
// covers, and returns a Grads whose slots follow the order of the bound names, with an empty PyRef
// where no gradient is given. Attention, layer norm, the loss and embedding first try a direct
// kernel on plain CPU tensors when the context allows it. If that path does not apply or reports
// failure, they compose the same gradient from dispatched tensor operators.
[[noreturn]] void refuse(const std::string& text) { raise(PyExc_NotImplementedError, "torch._C tape: " + text); }

PyRef narrow(PyRef t, int64_t dim, int64_t start, int64_t end) {
  return call(keys::slice_Tensor, {std::move(t), py_int(dim), py_int(start), py_int(end), py_int(1)});
}
PyRef contiguous(PyRef t) { return call(keys::contiguous, {std::move(t)}); }
// PyList_Append takes its own reference, so `parts` keeps ownership of its tensors. On failure
// Python's error is already set, and PyErrSet only unwinds the C++ side.
PyRef cat(const std::vector<PyRef>& parts, int64_t dim) {
  PyRef l = PyRef::checked(PyList_New(0));
  for (const PyRef& p : parts)
    if (PyList_Append(l.get(), p.get()) < 0) throw PyErrSet{};
  return call(keys::cat, {l, py_int(dim)});
}
// The ungrouped case has one part, which is returned as it is and skips a concatenation. `parts`
// must not be empty; callers check that first.
PyRef joined(const std::vector<PyRef>& parts, int64_t dim) { return parts.size() == 1 ? parts[0] : cat(parts, dim); }

// sum over `axes` keeping them, divided by m.
PyRef mean_over(PyRef v, const Shape& axes, double m) {
  return call(keys::div_Scalar, {sum_dims(std::move(v), axes, true), py_float(m)});
}

PyRef grad0(const RuleCtx& c) {
  if (!c.has_grad(0)) missing(c.op(), "grad");
  return c.out_grads[0];
}

// ---- convolution ----

Shape fit_nd(Shape v, const char* name, std::size_t nd) {
  // One number stands for every spatial axis: [2] becomes [2, 2] for a 2-D convolution. A list of
  // any other length than 1 or nd is refused.
  if (v.size() == 1) return Shape(nd, v[0]);
  if (v.size() == nd) return v;
  refuse("convolution's gradient was given " + std::string(name) + "=" + list_text(v) + " against a " +
         std::to_string(nd) + "-D convolution");
}

// Always runs without bias, with zero output padding and a single group. Callers split grouped
// convolutions themselves and repair lengths afterwards by cropping or padding.
PyRef conv(PyRef a, PyRef w, const Shape& stride, const Shape& padding, const Shape& dilation, bool transposed) {
  Shape zeros(stride.size(), 0);
  return call(keys::convolution, {std::move(a), std::move(w), PyRef::borrow(Py_None), py_list(stride),
                                           py_list(padding), py_list(dilation), py_bool(transposed), py_list(zeros),
                                           py_int(1)});
}

}  // namespace

// The input gradient is a transposed convolution of g with the weight; the weight gradient is an
// ordinary convolution of the input with g, with stride and dilation swapped. Both run group by
// group and then have their spatial lengths fitted to the operand, because a strided forward pass
// can leave trailing input positions unread.
Grads convolution_backward(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"input", "weight", "bias", "stride", "padding", "dilation", "transposed",
                                      "output_padding", "groups"});
  PyRef g = grad0(c);
  PyRef input = need(ops, 0, c.op(), "input").value;
  PyRef weight = need(ops, 1, c.op(), "weight").value;
  Shape xs = dims(input.get()), ws = dims(weight.get()), gs = dims(g.get());
  std::size_t R = xs.size();
  if (R != 3 && R != 4)
    refuse("convolution's gradient is implemented for 1-D and 2-D convolution (a rank-3 or rank-4 input), and this "
           "node's input is rank-" + std::to_string(R));
  // Equal ranks are needed before the code below indexes all three shapes with the same axis
  // numbers.
  if (ws.size() != R || gs.size() != R)
    refuse("convolution's gradient was given input " + list_text(xs) + ", weight " + list_text(ws) + " and grad " +
           list_text(gs) + ", which are not all rank-" + std::to_string(R));
  std::size_t nd = R - 2;
  Shape stride = fit_nd(i64_list(ops, 3, "stride", c.op()), "stride", nd);
  Shape padding = fit_nd(i64_list(ops, 4, "padding", c.op()), "padding", nd);
  Shape dilation = fit_nd(i64_list(ops, 5, "dilation", c.op()), "dilation", nd);
  bool transposed = opt_bool(ops, 6, false);
  int64_t groups = opt_i64(ops, 8, 1);
  if (transposed)
    refuse("no derivative rule for a *transposed* convolution (aten.convolution.default with transposed=True) -- the "
           "forward one is differentiated, the transposed one is not");
  // Every entry must equal the first, so padding [1, 1] passes and [1, 2] is refused.
  for (auto [name, v] : {std::pair<const char*, const Shape*>{"stride", &stride}, {"padding", &padding},
                         {"dilation", &dilation}})
    for (int64_t e : *v)
      if (e != (*v)[0])
        refuse("convolution's gradient is implemented for a symmetric " + std::string(name) + ", and this node's is " +
               list_text(*v) + " -- the forward lowers an asymmetric padding by pre-padding its input, and there is no "
               "input to pre-pad here");
  // This check has to come before the remainders below, which would otherwise divide by zero.
  if (groups < 1) refuse("convolution's gradient was given groups=" + std::to_string(groups));
  // The output channel count is read from the gradient, which has the shape of the forward result.
  int64_t Cin = xs[1], Cout = gs[1];
  if (Cin % groups != 0 || Cout % groups != 0)
    refuse("convolution's gradient was given groups=" + std::to_string(groups) + " against input channels " +
           std::to_string(Cin) + " and output channels " + std::to_string(Cout));
  int64_t cin = Cin / groups, cout = Cout / groups;

  std::vector<PyRef> parts;
  // When the input's gradient is not wanted the loop body never runs, `parts` stays empty and gi
  // stays null, which also switches off the fitting loop below.
  for (int64_t j = 0; j < groups && c.wanted(ops[0]); ++j) {
    PyRef gj = contiguous(narrow(g, 1, j * cout, (j + 1) * cout));
    // A convolution weight is [Cout, Cin / groups, ...], so a group is a range of rows here while
    // it is a range of channels in g.
    PyRef wj = contiguous(narrow(weight, 0, j * cout, (j + 1) * cout));
    // Padding is passed as zero so the whole scatter comes back; the window belonging to the
    // unpadded input is cut out afterwards.
    parts.push_back(conv(gj, wj, stride, Shape(nd, 0), dilation, true));
  }
  PyRef gi = parts.empty() ? PyRef() : joined(parts, 1);
  for (std::size_t i = 0; i < nd && gi; ++i) {
    int64_t size = dims(gi.get())[2 + i], in = xs[2 + i], p = padding[i];
    // The scatter covers the padded input, so the real input starts at p. With in=8, kernel 3,
    // stride 2 and padding 1, g has 4 positions, the scatter has 3*2+3 = 9, and the slice 1..9
    // restores 8.
    int64_t end = std::min(size, p + in);
    if (end <= p)
      refuse("convolution's gradient scattered " + std::to_string(size) + " positions on axis                  " +
             std::to_string(i) + ", and the input's own window starts at " + std::to_string(p));
    bool crop = !(p == 0 && size <= in);
    if (crop) gi = narrow(gi, static_cast<int64_t>(2 + i), p, end);
    // Counts trailing input positions that no window reached. With in=8, kernel 3, stride 2 and no
    // padding, g has 3 positions and the scatter 2*2+3 = 7, so one position is missing.
    int64_t short_by = crop ? p + in - end : in - std::min(size, in);
    if (short_by > 0) {
      Shape pads(2 * nd, 0);
      // constant_pad_nd lists its (before, after) pairs from the last axis backwards. For a 2-D
      // convolution axis 0 therefore uses entry 3 and axis 1 entry 1, both on the trailing side.
      pads[2 * (nd - 1 - i) + 1] = short_by;
      // Unread input positions had no effect on the output, so their gradient is exactly zero.
      gi = call(keys::constant_pad_nd, {gi, py_list(pads), py_float(0.0)});
    }
  }

  parts.clear();
  for (int64_t j = 0; j < groups && c.wanted(ops[1]); ++j) {
    // Swapping batch and channels makes the batch the axis the convolution sums over, which is the
    // sum over samples that a weight gradient needs.
    PyRef xt = contiguous(transpose(narrow(input, 1, j * cin, (j + 1) * cin), 0, 1));
    PyRef gt = contiguous(transpose(narrow(g, 1, j * cout, (j + 1) * cout), 0, 1));
    // Stride and dilation trade places: neighbouring kernel elements lie `dilation` apart in the
    // input, and neighbouring outputs lie `stride` apart.
    PyRef wg = conv(xt, gt, dilation, padding, stride, false);
    for (std::size_t i = 0; i < nd; ++i) {
      int64_t size = dims(wg.get())[2 + i], k = ws[2 + i];
      if (size < k)
        refuse("convolution's weight gradient came out " + std::to_string(size) + " long on axis " +
               std::to_string(i) + " against a kernel of " + std::to_string(k));
      // Unread trailing input yields extra positions past the kernel. With in=8, kernel 3, stride
      // 2 and no padding, g has 3 positions and this convolution gives 8-2*2 = 4, of which the
      // first 3 are the kernel's.
      if (size > k) wg = narrow(wg, static_cast<int64_t>(2 + i), 0, k);
    }
    // The result is [cin, cout, ...]; transposing restores the weight's order, so the groups can
    // be joined along axis 0.
    parts.push_back(contiguous(transpose(wg, 0, 1)));
  }
  PyRef gw = parts.empty() ? PyRef() : joined(parts, 0);

  PyRef gb;
  // The bias is added at every sample and position of its channel, so its gradient sums g over
  // every axis but 1.
  if (present(ops, 2) && c.wanted(ops[2])) {
    Shape axes;
    for (std::size_t d = 0; d < R; ++d)
      if (d != 1) axes.push_back(static_cast<int64_t>(d));
    gb = sum_dims(g, axes, false);
  }
  return Grads{ops, {gi, gw, gb, PyRef(), PyRef(), PyRef(), PyRef(), PyRef(), PyRef()}};
}

namespace {

// ---- attention ----

PyRef repeat_heads(PyRef t, int64_t rep) {
  // Expands shared key or value heads to the query's head count, with copies of a head adjacent: 2
  // heads and rep 4 give 8 heads, where 0 to 3 copy head 0 and 4 to 7 copy head 1. sum_head_groups
  // relies on this order.
  if (rep <= 1) return t;
  Shape s = dims(t.get());
  PyRef r = reshape(std::move(t), {s[0], s[1], 1, s[2], s[3]});
  r = expand_to(std::move(r), {s[0], s[1], rep, s[2], s[3]});
  return reshape(std::move(r), {s[0], s[1] * rep, s[2], s[3]});
}

// The reverse of repeat_heads for gradients: a head used rep times receives the sum of its copies'
// gradients. The reshape to [batch, heads, rep, ...] only groups correctly because copies are
// adjacent.
PyRef sum_head_groups(PyRef t, int64_t rep, const Shape& target) {
  if (rep <= 1) return t;
  Shape s = dims(t.get());
  PyRef r = reshape(std::move(t), {s[0], target[1], rep, s[2], s[3]});
  r = sum_dims(std::move(r), {2}, false);
  return reshape(std::move(r), target);
}

// Uses Python's repr, the shortest text that reads back to the same double, and drops a trailing
// ".0": 1.0 prints as "1" and 0.5 stays "0.5".
std::string shortest(double v) {
  PyRef r = PyRef::checked(PyObject_Repr(py_float(v).get()));
  std::string s = str_of(r.get());
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s;
}

// The gradients through the attention kernel when every operand is a plain
// CPU tensor of one floating type and there is no mask; none otherwise.
std::optional<std::array<PyRef, 3>> sdpa_direct(const RuleCtx& c, const Operand& q, const Operand& k,
                                                const Operand& v, bool causal, double scale) {
  // The kernel reads both the attention output and the saved logsumexp, so a node that recorded
  // fewer than two results takes the composed path.
  if (!c.direct || c.out_values.size() < 2) return std::nullopt;
  auto tq = plain_cpu_float(q.value.get()), tk = plain_cpu_float(k.value.get()), tv = plain_cpu_float(v.value.get());
  auto to = plain_cpu_float(c.out_values[0].get()), tl = plain_cpu_float(c.out_values[1].get());
  auto tg = plain_cpu_float(c.out_grads[0].get());
  if (!tq || !tk || !tv || !to || !tl || !tg) return std::nullopt;
  const ondrel::DType dt = tq->dtype();
  // One dtype picks the template instance below for all six tensors, so a mix of F32 and F64 must
  // fall back.
  for (const auto* t : {&tk, &tv, &to, &tl, &tg})
    if ((*t)->dtype() != dt) return std::nullopt;
  // The work estimate is query elements times key length. The lambda may run without the GIL, so
  // it handles only ondrel tensors; wrapping into Python objects waits until it has returned.
  auto r = maybe_without_gil(allow_threads_for(tq->elem_count() * tk->dims()[tk->rank() - 2], *tq, *tk), [&] {
    return dt == ondrel::DType::F64
               ? ondrel::attention::attend_rows_backward<double>(*tq, *tk, *tv, *to, *tg, *tl, causal, scale)
               : ondrel::attention::attend_rows_backward<float>(*tq, *tk, *tv, *to, *tg, *tl, causal, scale);
  });
  // A kernel failure is not raised; the caller recomputes through the tensor operators.
  if (!r.ok()) return std::nullopt;
  auto& g = r.value();
  return std::array<PyRef, 3>{wrap_result(std::move(g[0])), wrap_result(std::move(g[1])), wrap_result(std::move(g[2]))};
}

}  // namespace

// Recomputes the attention weights P from the operands, then goes backwards through the product
// with the value, the softmax, and the scaled query-key product. Fewer key heads than query heads
// are handled by repeating key and value on the way in and summing their gradients per group on
// the way out.
Grads sdpa_backward(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"query", "key", "value", "dropout_p", "is_causal", "attn_mask", "scale"});
  if (c.has_grad(1))
    refuse("a gradient reached this op's logsumexp, which no forward in this repository consumes and which has no "
           "rule here");
  PyRef g = grad0(c);
  const Operand& q = need(ops, 0, c.op(), "query");
  const Operand& k = need(ops, 1, c.op(), "key");
  const Operand& v = need(ops, 2, c.op(), "value");
  double dropout = opt_f64(ops, 3, 0.0);
  if (dropout != 0.0)
    refuse("this op's forward refuses dropout_p > 0 and its gradient would need the draw that was never made "
           "(dropout_p=" + shortest(dropout) + ")");
  bool causal = opt_bool(ops, 4, false);
  Shape qs = dims(q.value.get()), ks = dims(k.value.get());
  if (qs.size() != 4 || ks.size() != 4)
    refuse("this op's gradient is written for rank-4 operands and query was " + list_text(qs.size() != 4 ? qs : ks));
  // Without an explicit scale the factor is one over the square root of the query's last
  // dimension; 64 gives 0.125.
  double scale = opt_f64(ops, 6, 1.0 / std::sqrt(static_cast<double>(qs[3])));
  // Query heads per key head, for example 8 / 2 = 4. The max keeps a key with zero heads from
  // dividing by zero.
  int64_t rep = qs[1] / std::max<int64_t>(ks[1], 1);
  // The direct kernel takes neither a mask nor repeated heads, so both conditions have to be ruled
  // out before trying it.
  if (rep == 1 && !present(ops, 5))
    if (auto direct = sdpa_direct(c, q, k, v, causal, scale)) {
      Grads r{ops, std::vector<PyRef>(ops.size())};
      // The kernel yields all three gradients; unwanted ones are dropped here and their slots stay
      // empty.
      for (std::size_t i = 0; i < 3; ++i)
        if (c.wanted(ops[i])) r.grads[i] = std::move((*direct)[i]);
      return r;
    }
  PyRef K = repeat_heads(k.value, rep), V = repeat_heads(v.value, rep);
  PyRef s = muls(matmul(q.value, transpose(K, -2, -1)), scale);
  // The mask is added after scaling, so its gradient is dS itself without the scale factor.
  if (PyObject* mask = present(ops, 5)) s = add(s, PyRef::borrow(mask));
  if (causal) {
    int64_t L = qs[2], Sk = dims(s.get())[3];
    PyRef ones = call(keys::ones, {py_list({L, Sk})});
    // The lower triangle, diagonal included, marks the positions a query may see. Comparing with 0
    // selects the later ones, and minus infinity gives them zero weight in the softmax, so this
    // has to precede it.
    PyRef tri = call(keys::tril, {ones, py_int(0)});
    PyRef m = call(keys::eq_Scalar, {tri, py_float(0.0)});
    s = call(keys::masked_fill_Scalar, {s, m, py_float(-std::numeric_limits<double>::infinity())});
  }
  PyRef P = call(keys::_safe_softmax, {s, py_int(-1)});
  Grads r{ops, std::vector<PyRef>(ops.size())};
  // The output is P times V, so the value's gradient is P transposed times g, summed over repeated
  // heads.
  if (c.wanted(ops[2])) r.grads[2] = sum_head_groups(matmul(transpose(P, -2, -1), g), rep, dims(v.value.get()));
  PyRef dP = matmul(g, transpose(V, -2, -1));
  // Softmax backward without building a Jacobian. For P = [0.25, 0.75] and dP = [1, 0] the row sum
  // is 0.25, and dS is [0.75*0.25, -0.25*0.75] = [0.1875, -0.1875]; a row of dS sums to zero when
  // its P sums to one.
  PyRef dS = mul(sub(dP, sum_dims(mul(dP, P), {-1}, true)), P);
  // An additive float mask (a learned position bias) receives the scores'
  // gradient, summed over the dimensions it was broadcast along.
  if (ops.size() > 5 && c.wanted(ops[5]) && present(ops, 5)) r.grads[5] = reduce_to(dS, dims(ops[5]->value.get()));
  // The scores were scale * Q * K transposed, so the same factor returns here. K is the repeated
  // key, matching the query's heads.
  if (c.wanted(ops[0])) r.grads[0] = muls(matmul(dS, K), scale);
  if (c.wanted(ops[1])) r.grads[1] = sum_head_groups(muls(matmul(transpose(dS, -2, -1), q.value), scale), rep, ks);
  return r;
}

namespace {

// ---- pooling ----

Shape pair(Shape v, std::string_view op, const char* name) {
  // A single number serves both spatial axes: [3] becomes {3, 3}.
  if (v.size() == 1) return {v[0], v[0]};
  if (v.size() == 2) return v;
  refuse(std::string(op) + "'s gradient was given " + name + "=" + list_text(v));
}

// Covers windows that tile the input exactly, so each input cell belongs to one window and
// receives that window's gradient divided by its area. The checks establish the tiling; after them
// the result is a plain enlargement of g, with no accumulation.
Grads avg_pool_backward(const RuleCtx& c, bool adaptive) {
  Operands ops = adaptive ? bind(c.node, c.env, {"self", "output_size"})
                          : bind(c.node, c.env, {"self", "kernel_size", "stride", "padding", "ceil_mode",
                                                 "count_include_pad", "divisor_override"});
  PyRef g = grad0(c);
  PyRef x = need(ops, 0, c.op(), "self").value;
  Shape s = dims(x.get());
  if (s.size() != 4)
    refuse(std::string(c.op()) + "'s gradient is implemented for a rank-4 (batch mode) input, and this node's is rank-" +
           std::to_string(s.size()));
  Shape window;
  if (adaptive) {
    Shape out = pair(i64_list(ops, 1, "output_size", c.op()), c.op(), "output_size");
    for (std::size_t a = 0; a < 2; ++a)
      if (out[a] < 1 || s[2 + a] % out[a] != 0)
        refuse("adaptive_avg_pool2d's gradient is implemented where the output size divides the input, and axis " +
               std::to_string(a) + " is " + std::to_string(s[2 + a]) + " into " + std::to_string(out[a]) +
               ": upstream's windows there have different sizes and overlap, which this rule cannot express");
    // An exact division gives equal windows: a 6 x 4 input pooled to 3 x 2 uses windows of 2 x 2.
    window = {s[2] / out[0], s[3] / out[1]};
  } else {
    window = pair(i64_list(ops, 1, "kernel_size", c.op()), c.op(), "kernel_size");
    // An absent or empty stride means the kernel size, so this default already satisfies the
    // tiling check below.
    Shape stride = window;
    if (present(ops, 2)) {
      Shape given = i64_list(ops, 2, "stride", c.op());
      if (!given.empty()) stride = pair(given, c.op(), "stride");
    }
    if (stride != window)
      refuse("avg_pool2d's gradient is implemented for a window that tiles (stride == kernel_size), and this node's "
             "kernel is " + list_text(window) + " with stride " + list_text(stride) +
             " -- an overlapping window makes the scatter an accumulation, which is a different rule and not this one "
             "with a different constant");
    Shape padding = present(ops, 3) ? pair(i64_list(ops, 3, "padding", c.op()), c.op(), "padding") : Shape{0, 0};
    if (padding[0] != 0 || padding[1] != 0)
      refuse("avg_pool2d's gradient is implemented for padding=0, and this node's is " + list_text(padding) +
             " -- a padded window's divisor depends on count_include_pad and differs per cell");
    if (opt_bool(ops, 4, false))
      refuse("avg_pool2d's gradient is not implemented for ceil_mode=True -- the last window is partial and its "
             "divisor is not the kernel's area");
    if (present(ops, 6)) refuse("avg_pool2d's gradient is not implemented for a divisor_override");
  }
  // Also reached in the adaptive case, where an input axis of length 0 divides evenly but gives a
  // window of 0, which is refused here.
  for (std::size_t a = 0; a < 2; ++a)
    if (window[a] < 1 || s[2 + a] % window[a] != 0)
      refuse(std::string(c.op()) + "'s gradient is implemented where the window tiles the input, and axis " +
             std::to_string(a) + " is " + std::to_string(s[2 + a]) + " in windows of " + std::to_string(window[a]) +
             " -- upstream drops the partial tail, and a rule that scattered into it would be wrong there rather than "
             "merely short");
  // With this check the final reshape to the input's spatial size has the right number of
  // elements.
  Shape gs = dims(g.get());
  if (gs.size() != 4 || gs[2] * window[0] != s[2] || gs[3] * window[1] != s[3])
    refuse(std::string(c.op()) + "'s gradient was given a " + list_text(gs) + " gradient for a " + list_text(s) +
           " input in windows of " + list_text(window));
  PyRef h = call(keys::div_Scalar, {g, py_float(static_cast<double>(window[0] * window[1]))});
  // A length-1 axis after each spatial axis is expanded to the window length. With g [N, C, 2, 2]
  // and window 2 x 3 the shape becomes [N, C, 2, 2, 2, 3], then [N, C, 4, 6], and a gradient of 6
  // puts 6 / 6 = 1 in each of its six cells.
  h = reshape(std::move(h), {gs[0], gs[1], gs[2], 1, gs[3], 1});
  h = expand_to(std::move(h), {gs[0], gs[1], gs[2], window[0], gs[3], window[1]});
  // Expanding repeats elements without storing them, so the copy is laid out in full before the
  // axes are merged.
  h = contiguous(std::move(h));
  Grads r{ops, std::vector<PyRef>(ops.size())};
  r.grads[0] = reshape(std::move(h), s);
  return r;
}

}  // namespace

Grads avg_pool2d(const RuleCtx& c) { return avg_pool_backward(c, false); }
Grads adaptive_avg_pool2d(const RuleCtx& c) { return avg_pool_backward(c, true); }

// ---- normalisation ----

[[noreturn]] void saved_statistic(const char* op, const char* name) {
  refuse("a gradient reached " + std::string(op) + "'s " + name +
         ", which this op returns so that a backward need not recompute it; nothing here differentiates a saved "
         "statistic");
}

// Normalises the input again from the recorded or running statistics, then applies the chain rule
// through scale, normalisation and, in training, the statistics themselves. The two saved
// statistics are read as values only, so a gradient arriving at either is refused first.
Grads batch_norm_backward(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env,
                      {"input", "weight", "bias", "running_mean", "running_var", "training", "momentum", "eps"});
  if (c.has_grad(1)) saved_statistic("native_batch_norm", "save_mean");
  if (c.has_grad(2)) saved_statistic("native_batch_norm", "save_invstd");
  PyRef g = grad0(c);
  PyRef input = need(ops, 0, c.op(), "input").value;
  Shape s = dims(input.get());
  if (s.size() < 2)
    refuse("native_batch_norm's gradient was given a rank-" + std::to_string(s.size()) +
           " input, and this op's channel axis is 1 by definition");
  int64_t C = s[1];
  Shape axes, bshape(s.size(), 1);
  // Per-channel vectors of length C need this shape to line up with axis 1: [1, C, 1, 1] for a
  // rank-4 input.
  bshape[1] = C;
  double n = 1;
  for (std::size_t d = 0; d < s.size(); ++d)
    if (d != 1) {
      axes.push_back(static_cast<int64_t>(d));
      // n counts the elements behind one channel's statistics: batch size times all spatial sizes,
      // 8*4*4 = 128 for [8, 3, 4, 4]. It is the divisor of the two means below.
      n *= static_cast<double>(s[d]);
    }
  bool training = opt_bool(ops, 5, true);
  double eps = opt_f64(ops, 7, 1e-5);
  PyObject* weight = present(ops, 1);
  PyObject* bias = present(ops, 2);
  PyRef mean, invstd;
  if (training) {
    if (c.out_values.size() < 3)
      refuse("native_batch_norm's training gradient reads the save_mean and save_invstd this op returns, and this "
             "node recorded " + std::to_string(c.out_values.size()) + " result(s)");
    // Results 1 and 2 hold the batch mean and inverse standard deviation. The latter is used
    // directly, so eps is not applied again in this branch.
    mean = reshape(c.value(1), bshape);
    invstd = reshape(c.value(2), bshape);
  } else {
    need(ops, 3, c.op(), "running_mean");
    need(ops, 4, c.op(), "running_var");
    PyObject* rm = present(ops, 3);
    PyObject* rv = present(ops, 4);
    if (!rm || !rv)
      refuse("native_batch_norm with training=False and no running statistics normalises by nothing this rule can "
             "name -- upstream's kernel rejects that combination too");
    // The running operand is a variance, so it still needs eps and the inverse square root to play
    // the role invstd has in training.
    invstd = reshape(call(keys::rsqrt, {call(keys::add_Scalar, {PyRef::borrow(rv), py_float(eps)})}), bshape);
    mean = reshape(PyRef::borrow(rm), bshape);
  }
  // Input and gradient move to the statistics' dtype, so a lower-precision input is not normalised
  // in its own precision.
  PyRef x = cast_like(input, mean.get());
  PyRef gc = cast_like(g, mean.get());
  PyRef xhat = mul(sub(x, mean), invstd);
  // The output is xhat * weight + bias, so the gradient at xhat is g times the weight, or g alone
  // when there is no weight.
  PyRef gw = weight ? mul(gc, reshape(cast_like(PyRef::borrow(weight), gc.get()), bshape)) : gc;
  PyRef gi;
  if (!training) {
    gi = mul(gw, invstd);
  } else {
    PyRef a = mean_over(gw, axes, n);
    PyRef b = mean_over(mul(gw, xhat), axes, n);
    // `a` removes the part that acts through the batch mean and xhat * b the part through the
    // variance. For one channel with gw = [1, 1], a is 1 and b is the mean of xhat, which is 0, so
    // gi is 0: shifting all inputs together leaves the output unchanged.
    gi = mul(sub(sub(gw, a), mul(xhat, b)), invstd);
  }
  Grads r{ops, {cast_like(gi, input.get()), PyRef(), PyRef(), PyRef(), PyRef()}};
  // The weight multiplies xhat, so its gradient uses gc, the gradient before the weight was
  // applied, and not gw.
  if (weight) r.grads[1] = cast_like(reshape(sum_dims(mul(gc, xhat), axes, false), {C}), weight);
  if (bias) r.grads[2] = cast_like(reshape(sum_dims(gc, axes, false), {C}), bias);
  return r;
}

// Works like training-mode batch normalisation, but the statistics run over the trailing axes of
// each sample and there is no evaluation variant. A direct kernel is tried first; the code after
// it computes the same gradients from tensor operators.
Grads layer_norm_backward(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"input", "normalized_shape", "weight", "bias", "eps"});
  if (c.has_grad(1)) saved_statistic("native_layer_norm", "mean");
  if (c.has_grad(2)) saved_statistic("native_layer_norm", "rstd");
  PyRef g = grad0(c);
  PyRef input = need(ops, 0, c.op(), "input").value;
  Shape xs = dims(input.get());
  std::size_t R = xs.size();
  Shape ns = i64_list(ops, 1, "normalized_shape", c.op());
  if (ns.empty() || ns.size() > R)
    refuse("native_layer_norm's gradient was given normalized_shape " + list_text(ns) + " against a rank-" +
           std::to_string(R) + " input");
  if (c.out_values.size() < 3)
    refuse("native_layer_norm's gradient reads the mean and rstd this op returns, and this node recorded " +
           std::to_string(c.out_values.size()) + " result(s)");
  // Only the length of normalized_shape is used from here on; the sizes are read from the input.
  // For input [2, 5, 8] and one normalised axis, axes is {2}, tail is [8] and M is 8.
  std::size_t k = ns.size();
  Shape axes, tail;
  double M = 1;
  for (std::size_t d = R - k; d < R; ++d) {
    axes.push_back(static_cast<int64_t>(d));
    tail.push_back(xs[d]);
    M *= static_cast<double>(xs[d]);
  }
  PyRef mean = c.value(1), rstd = c.value(2);
  if (c.direct) {
    auto tx = plain_cpu_float(input.get()), tm = plain_cpu_float(mean.get()), tr = plain_cpu_float(rstd.get());
    auto tg = plain_cpu_float(c.out_grads[0].get());
    std::optional<ondrel::Tensor> tw;
    PyObject* w = present(ops, 2);
    PyObject* b = present(ops, 3);
    // The assignment to tw happens inside the condition: a weight that is present but not plain
    // makes ok false, while an absent one leaves tw empty and passes.
    bool ok = tx && tm && tr && tg && (!w || (tw = plain_cpu_float(w))) && (!b || plain_cpu_float(b));
    // F32 is only a placeholder when ok is false; the next statement then stays false without
    // reading any tensor.
    const ondrel::DType dt = ok ? tx->dtype() : ondrel::DType::F32;
    ok = ok && tm->dtype() == dt && tr->dtype() == dt && tg->dtype() == dt && (!tw || tw->dtype() == dt) &&
         (!b || plain_cpu_float(b)->dtype() == dt);
    if (ok) {
      auto inner = static_cast<std::size_t>(M);
      // Only ondrel tensors and plain values are used inside the lambda, since it may run without
      // the GIL.
      auto r = maybe_without_gil(allow_threads_for(tx->elem_count(), *tx), [&] {
        return dt == ondrel::DType::F64 ? ondrel::cpu::layer_norm_grads<double>(*tx, *tm, *tr, tw, *tg, inner, w || b)
                                        : ondrel::cpu::layer_norm_grads<float>(*tx, *tm, *tr, tw, *tg, inner, w || b);
      });
      // A failed kernel result is passed over without an error, and control continues to the
      // composed version below.
      if (r.ok()) {
        auto& gs = r.value();
        Grads out{ops, {wrap_result(std::move(*gs[0])), PyRef(), PyRef(), PyRef(), PyRef()}};
        if (w) out.grads[2] = reshape(wrap_result(std::move(*gs[1])), tail);
        if (b) out.grads[3] = reshape(wrap_result(std::move(*gs[2])), tail);
        return out;
      }
    }
  }
  PyRef x = cast_like(input, mean.get());
  PyRef gc = cast_like(g, mean.get());
  // rstd is the saved inverse standard deviation, so it multiplies where a deviation would divide.
  PyRef xhat = mul(sub(x, mean), rstd);
  PyObject* weight = present(ops, 2);
  PyObject* bias = present(ops, 3);
  PyRef d = weight ? mul(gc, cast_like(PyRef::borrow(weight), mean.get())) : gc;
  PyRef a = mean_over(d, axes, M);
  PyRef cc = mean_over(mul(d, xhat), axes, M);
  // Same form as the batch-norm training rule: remove the mean's share, then the variance's share,
  // then scale by rstd, and cast to the input's dtype at the end.
  PyRef gi = cast_like(mul(sub(sub(d, a), mul(xhat, cc)), rstd), input.get());
  Grads r{ops, {gi, PyRef(), PyRef(), PyRef(), PyRef()}};
  // The weight has the normalised shape and is shared by all leading positions, so its gradient is
  // summed over them: [2, 5, 8] reduces to [8].
  if (weight) r.grads[2] = cast_like(reduce_to(mul(gc, xhat), tail), weight);
  if (bias) r.grads[3] = cast_like(reduce_to(gc, tail), bias);
  return r;
}

namespace {

// ---- loss and embedding ----

// The input's gradient in one pass when the input, weight and gradients are
// plain CPU tensors of one floating type and the target a plain int64 one.
PyRef nll_loss_direct(const RuleCtx& c, const Operands& ops, bool mean, int64_t ignore) {
  // A null PyRef tells the caller to use the general path. Result 1, the total weight, is needed
  // by the kernel, hence at least two recorded results.
  if (!c.direct || c.out_values.size() < 2) return PyRef();
  auto input = plain_cpu_float(need(ops, 0, c.op(), "self").value.get());
  auto target = plain_cpu(need(ops, 1, c.op(), "target").value.get(), dtype::TorchDType::Int64);
  auto g = plain_cpu_float(c.out_grads[0].get()), tw = plain_cpu_float(c.out_values[1].get());
  std::optional<ondrel::Tensor> weight;
  // An absent weight is fine, but one that is present and not plain must not be ignored, so it
  // ends the direct attempt.
  if (PyObject* w = present(ops, 2))
    if (!(weight = plain_cpu_float(w))) return PyRef();
  if (!input || !target || !g || !tw) return PyRef();
  const ondrel::DType dt = input->dtype();
  if (g->dtype() != dt || tw->dtype() != dt || (weight && weight->dtype() != dt)) return PyRef();
  auto r = maybe_without_gil(allow_threads_for(input->elem_count(), *input), [&] {
    return dt == ondrel::DType::F64 ? ondrel::cpu::nll_loss_grad<double>(*input, *target, weight, *g, *tw, mean, ignore)
                                    : ondrel::cpu::nll_loss_grad<float>(*input, *target, weight, *g, *tw, mean, ignore);
  });
  // Both an error and an empty success mean that the kernel produced no gradient.
  if (!r.ok() || !r.value()) return PyRef();
  return wrap_result(std::move(*r.value()));
}

}  // namespace

// The loss of a row is minus the weight of its class times the input at that class, so the
// gradient is zero except for one entry per row. The composed path builds those N entries and
// scatters them into a zero tensor; the target and weight get no gradient.
Grads nll_loss_backward(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self", "target", "weight", "reduction", "ignore_index"});
  if (c.has_grad(1))
    refuse("a gradient reached nll_loss_forward's total_weight, which is a count rather than a differentiable value");
  PyRef g = grad0(c);
  PyRef self = need(ops, 0, c.op(), "self").value;
  PyRef target = need(ops, 1, c.op(), "target").value;
  // reduction: 0 none (one loss per row, so one gradient per row), 1 mean, 2 sum.
  int64_t reduction = opt_i64(ops, 3, 1);
  bool is_mean = reduction == 1, per_row = reduction == 0;
  int64_t ignore = opt_i64(ops, 4, -100);
  Shape s = dims(self.get());
  if (s.size() != 1 && s.size() != 2)
    refuse("nll_loss_forward's gradient is written for a 1-D or 2-D input and this one is " + list_text(s));
  // One unbatched row (C classes, a 0-d target) is a batch of one.
  const bool one_row = s.size() == 1;
  // Both operands gain a batch axis here so the code below handles one shape; the last line
  // restores the original.
  if (one_row) {
    self = reshape(self, {1, s[0]});
    target = reshape(target, {1});
  }
  int64_t N = one_row ? 1 : s[0];
  // The direct call receives the undivided gradient together with the mean flag, so it has to stay
  // ahead of the division by the total weight below.
  if (!per_row && !one_row)
    if (PyRef direct = nll_loss_direct(c, ops, is_mean, ignore)) return Grads{ops, {direct, PyRef()}};
  // The mean is taken over the summed class weights of the rows kept, not over N, and result 1
  // recorded that sum.
  if (is_mean) g = div(g, c.value(1));
  PyRef h = per_row ? reshape(g, {N}) : expand_to(reshape(g, {1}), {N});
  if (PyObject* w = present(ops, 2)) {
    // The lookup needs valid indices even for ignored rows, so a target of -100 becomes 0. The
    // wrong weight this fetches does not matter, because `keep` zeroes that row below.
    PyRef t0 = call(keys::clamp, {target, py_int(0), PyRef::borrow(Py_None)});
    PyRef idx = PyRef::checked(PyList_New(0));
    if (PyList_Append(idx.get(), t0.get()) < 0) throw PyErrSet{};
    h = mul(h, call(keys::index_Tensor, {PyRef::borrow(w), idx}));
  }
  PyRef keep = call(keys::ne_Scalar, {target, py_int(ignore)});
  PyRef v = call(keys::where_ScalarOther, {keep, neg(h), py_float(0.0)});
  // Ignored rows are pointed at column 0, where they write the zero set in v. With C=3, targets
  // [2, -100] and h = [0.5, 0.5], v is [-0.5, 0] and t is [2, 0], giving [[0, 0, -0.5], [0, 0,
  // 0]].
  PyRef t = call(keys::where_ScalarOther, {keep, target, py_int(0)});
  PyRef gi = call(keys::scatter_src, {zeros_like(self), py_int(1), reshape(t, {N, 1}), reshape(v, {N, 1})});
  return Grads{ops, {reshape(gi, s), PyRef()}};
}

// The forward pass copies table rows by index, so the backward pass adds each incoming row to the
// table row it came from. The result is a dense V x D tensor, with zeros for rows that were not
// looked up.
Grads embedding_backward(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"weight", "indices", "padding_idx", "scale_grad_by_freq", "sparse"});
  PyRef weight = need(ops, 0, c.op(), "weight").value;
  PyRef indices = need(ops, 1, c.op(), "indices").value;
  Shape ws = dims(weight.get());
  if (ws.size() != 2) refuse("embedding's gradient is written for a 2-D table and this one is " + list_text(ws));
  int64_t V = ws[0], D = ws[1];
  if (c.direct) {
    auto w = plain_cpu_float(weight.get()), g = plain_cpu_float(c.out_grads[0].get());
    auto ix = plain_cpu(indices.get(), dtype::TorchDType::Int64);
    std::optional<int64_t> pad;
    bool pad_ok = true;
    if (PyObject* p = present(ops, 2)) {
      long long v = PyLong_AsLongLong(p);
      // -1 is both a legal value and the error return, so the error state has to be checked too.
      // It is cleared because a pending Python exception would otherwise surface in a later,
      // unrelated call; the general path is used instead.
      if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        pad_ok = false;
      } else {
        pad = v;
      }
    }
    // The direct kernel needs table and gradient in one dtype and gradient rows exactly D long.
    if (w && g && ix && pad_ok && w->dtype() == g->dtype() && g->dims().back() == static_cast<std::size_t>(D)) {
      // The table's gradient is V x D fresh elements however few rows are read.
      auto r = maybe_without_gil(allow_threads_for(static_cast<std::size_t>(V) * g->dims().back(), *g), [&] {
        return g->dtype() == ondrel::DType::F64
                   ? ondrel::cpu::embedding_grad<double>(*ix, *g, static_cast<std::size_t>(V), pad)
                   : ondrel::cpu::embedding_grad<float>(*ix, *g, static_cast<std::size_t>(V), pad);
      });
      if (r.ok() && r.value()) return Grads{ops, {wrap_result(std::move(*r.value())), PyRef()}};
    }
  }
  int64_t n = product(dims(indices.get()));
  // Indices of any shape are flattened beside their rows: indices [2, 3] with D=4 give 6 indices
  // and a 6 x 4 gradient.
  PyRef idx = reshape(indices, {n});
  PyRef rows = reshape(c.g(), {n, D});
  if (PyObject* p = present(ops, 2)) {
    long long pad = PyLong_AsLongLong(p);
    if (pad == -1 && PyErr_Occurred()) {
      PyErr_Clear();
    } else {
      // The mask is n x 1 so that it broadcasts across the D columns and zeroes whole rows. The
      // padding row of the table then accumulates nothing.
      PyRef keep = reshape(call(keys::ne_Scalar, {idx, py_int(pad)}), {n, 1});
      rows = call(keys::where_ScalarOther, {keep, rows, py_float(0.0)});
    }
  }
  // Taking the dtype from the table keeps zeros from falling back to the default one, so the
  // in-place write below matches the table's type.
  PyRef dt = PyRef::checked(PyObject_GetAttrString(weight.get(), "dtype"));
  PyRef z = call_kw(keys::zeros, {py_list({V, D})}, {{"dtype", dt}});
  PyRef l = PyRef::checked(PyList_New(0));
  if (PyList_Append(l.get(), idx.get()) < 0) throw PyErrSet{};
  // The last argument turns on accumulation, which repeated indices need: for [2, 0, 2], table row
  // 2 receives the sum of gradient rows 0 and 2, where a plain write would keep just one of them.
  PyRef gw = call(keys::index_put_, {z, l, rows, py_bool(true)});
  return Grads{ops, {gw, PyRef()}};
}

}  // namespace torch_c::autograd
