// The derivative rule of the convolution: the input's gradient as a transposed
// convolution of the gradient, the weight's as a convolution of the input with
// the gradient, group by group. Each case it does not cover is refused by name.
#include <algorithm>

#include "autograd/derivative.hpp"
#include "autograd/direct.hpp"
#include "autograd/rules/rules.hpp"
#include "autograd/rules/rules_support.hpp"
#include "ondrel/cpu_backend/gradients/conv_weight_grad.hpp"
#include "python/gil.hpp"

namespace torch_c::autograd {
namespace {

PyRef cat(const std::vector<PyRef>& parts, int64_t dim) {
  PyRef l = PyRef::checked(PyList_New(0));
  for (const PyRef& p : parts)
    if (PyList_Append(l.get(), p.get()) < 0) throw PyErrSet{};
  return call(keys::cat, {l, py_int(dim)});
}
PyRef joined(const std::vector<PyRef>& parts, int64_t dim) { return parts.size() == 1 ? parts[0] : cat(parts, dim); }

Shape fit_nd(Shape v, const char* name, std::size_t nd) {
  if (v.size() == 1) return Shape(nd, v[0]);
  if (v.size() == nd) return v;
  refuse("convolution's gradient was given " + std::string(name) + "=" + list_text(v) + " against a " +
         std::to_string(nd) + "-D convolution");
}

PyRef conv(PyRef a, PyRef w, const Shape& stride, const Shape& padding, const Shape& dilation, bool transposed,
           const Shape& output_padding = {}) {
  Shape extra = output_padding.empty() ? Shape(stride.size(), 0) : output_padding;
  return call(keys::convolution, {std::move(a), std::move(w), PyRef::borrow(Py_None), py_list(stride),
                                           py_list(padding), py_list(dilation), py_bool(transposed), py_list(extra),
                                           py_int(1)});
}

// The output padding with which the transposed convolution of the gradient
// by the forward's own padding comes out exactly the input's size, when one
// is allowed (below the larger of stride and dilation on every axis); empty
// otherwise, and the gradient is scattered whole and cut to the input.
Shape exact_output_padding(const Shape& xs, const Shape& ws, const Shape& gs, const Shape& stride,
                           const Shape& padding, const Shape& dilation) {
  Shape extra;
  for (std::size_t i = 0; i + 2 < xs.size(); ++i) {
    const int64_t full = (gs[2 + i] - 1) * stride[i] + dilation[i] * (ws[2 + i] - 1) + 1;
    const int64_t e = xs[2 + i] - full + 2 * padding[i];
    if (gs[2 + i] < 1 || e < 0 || e >= std::max(stride[i], dilation[i])) return {};
    extra.push_back(e);
  }
  return extra;
}

// The weight gradient's input of a 2-D convolution (channels as images) with
// the forward's padding in front and its far ends padded or cut, so that its
// convolution by the gradient gives exactly the kernel's window, which is
// all the gradient keeps; none for other ranks, for a gradient of one
// position (the 1x1 paths) and for an output shorter than the kernel.
PyRef window_input(const PyRef& xt, const Shape& xs, const Shape& ws, const Shape& gs, const Shape& stride,
                   const Shape& padding, const Shape& dilation) {
  if (xs.size() != 4 || (gs[2] == 1 && gs[3] == 1)) return PyRef();
  Shape pads(4, 0);  // the last axis first: left, right, top, bottom
  for (std::size_t i = 0; i < 2; ++i) {
    const int64_t need = (ws[2 + i] - 1) * dilation[i] + (gs[2 + i] - 1) * stride[i] + 1;
    if (need > xs[2 + i] + 2 * padding[i]) return PyRef();
    pads[2 * (1 - i)] = padding[i];
    pads[2 * (1 - i) + 1] = need - xs[2 + i] - padding[i];
  }
  return call(keys::constant_pad_nd, {xt, py_list(pads), py_float(0.0)});
}

// The weight gradient of a 2-D convolution of one group in one engine kernel,
// when the input and the gradient are plain CPU tensors of one float dtype
// and neither is empty; none otherwise. Its product is the door
// composition's, so the values are the same bit for bit.
PyRef direct_weight_grad(const PyRef& input, const PyRef& g, const Shape& ws, int64_t stride, int64_t padding,
                         int64_t dilation) {
  auto tx = plain_cpu_float(input.get()), tg = plain_cpu_float(g.get());
  if (!tx || !tg || tg->dtype() != tx->dtype() || tx->rank() != 4 || tg->rank() != 4) return PyRef();
  if (tx->elem_count() == 0 || tg->elem_count() == 0 || ws[2] < 1 || ws[3] < 1) return PyRef();
  const ondrel::cpu::ConvWeightGrad p{static_cast<std::size_t>(ws[2]), static_cast<std::size_t>(ws[3]),
                                      static_cast<std::size_t>(stride), static_cast<std::size_t>(padding),
                                      static_cast<std::size_t>(dilation)};
  auto r = maybe_without_gil(allow_threads_for(tx->elem_count(), *tx, *tg), [&] {
    return tx->dtype() == ondrel::DType::F64 ? ondrel::cpu::conv2d_weight_grad<double>(*tx, *tg, p)
                                              : ondrel::cpu::conv2d_weight_grad<float>(*tx, *tg, p);
  });
  if (!r.ok()) return PyRef();
  return wrap_result(std::move(r).value());
}

}  // namespace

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
  for (auto [name, v] : {std::pair<const char*, const Shape*>{"stride", &stride}, {"padding", &padding},
                         {"dilation", &dilation}})
    for (int64_t e : *v)
      if (e != (*v)[0])
        refuse("convolution's gradient is implemented for a symmetric " + std::string(name) + ", and this node's is " +
               list_text(*v) + " -- the forward lowers an asymmetric padding by pre-padding its input, and there is no "
               "input to pre-pad here");
  if (groups < 1) refuse("convolution's gradient was given groups=" + std::to_string(groups));
  int64_t Cin = xs[1], Cout = gs[1];
  if (Cin % groups != 0 || Cout % groups != 0)
    refuse("convolution's gradient was given groups=" + std::to_string(groups) + " against input channels " +
           std::to_string(Cin) + " and output channels " + std::to_string(Cout));
  int64_t cin = Cin / groups, cout = Cout / groups;

  // The input's gradient comes out of the input's size straight away where
  // an output padding allows it, with the same sums for every element kept.
  const Shape extra = exact_output_padding(xs, ws, gs, stride, padding, dilation);
  std::vector<PyRef> parts;
  for (int64_t j = 0; j < groups && c.wanted(ops[0]); ++j) {
    PyRef gj = contiguous(narrow(g, 1, j * cout, (j + 1) * cout));
    PyRef wj = contiguous(narrow(weight, 0, j * cout, (j + 1) * cout));
    parts.push_back(extra.empty() ? conv(gj, wj, stride, Shape(nd, 0), dilation, true)
                                  : conv(gj, wj, stride, padding, dilation, true, extra));
  }
  PyRef gi = parts.empty() ? PyRef() : joined(parts, 1);
  for (std::size_t i = 0; i < nd && gi && extra.empty(); ++i) {
    int64_t size = dims(gi.get())[2 + i], in = xs[2 + i], p = padding[i];
    int64_t end = std::min(size, p + in);
    if (end <= p)
      refuse("convolution's gradient scattered " + std::to_string(size) + " positions on axis                  " +
             std::to_string(i) + ", and the input's own window starts at " + std::to_string(p));
    bool crop = !(p == 0 && size <= in);
    if (crop) gi = narrow(gi, static_cast<int64_t>(2 + i), p, end);
    int64_t short_by = crop ? p + in - end : in - std::min(size, in);
    if (short_by > 0) {
      Shape pads(2 * nd, 0);
      pads[2 * (nd - 1 - i) + 1] = short_by;
      gi = call(keys::constant_pad_nd, {gi, py_list(pads), py_float(0.0)});
    }
  }

  parts.clear();
  PyRef gw;
  if (c.direct && groups == 1 && nd == 2 && c.wanted(ops[1]) && stride[0] >= 1 && dilation[0] >= 1 &&
      padding[0] >= 0)
    gw = direct_weight_grad(input, g, ws, stride[0], padding[0], dilation[0]);
  for (int64_t j = 0; j < groups && !gw && c.wanted(ops[1]); ++j) {
    PyRef xt = contiguous(transpose(narrow(input, 1, j * cin, (j + 1) * cin), 0, 1));
    PyRef gt = contiguous(transpose(narrow(g, 1, j * cout, (j + 1) * cout), 0, 1));
    PyRef xw = window_input(xt, xs, ws, gs, stride, padding, dilation);
    PyRef wg = xw ? conv(xw, gt, dilation, Shape(nd, 0), stride, false)
                  : conv(xt, gt, dilation, padding, stride, false);
    for (std::size_t i = 0; i < nd; ++i) {
      int64_t size = dims(wg.get())[2 + i], k = ws[2 + i];
      if (size < k)
        refuse("convolution's weight gradient came out " + std::to_string(size) + " long on axis " +
               std::to_string(i) + " against a kernel of " + std::to_string(k));
      if (size > k) wg = narrow(wg, static_cast<int64_t>(2 + i), 0, k);
    }
    parts.push_back(contiguous(transpose(wg, 0, 1)));
  }
  if (!parts.empty()) {
    // A transpose made contiguous keeps the transposed strides of a dimension
    // of size 1 (one input or output channel per group): viewed again, the
    // gradient takes the weight's row-major strides.
    gw = joined(parts, 0);
    gw = call(keys::view, {gw, py_list(dims(gw.get()))});
  }

  PyRef gb;
  if (present(ops, 2) && c.wanted(ops[2])) {
    Shape axes;
    for (std::size_t d = 0; d < R; ++d)
      if (d != 1) axes.push_back(static_cast<int64_t>(d));
    gb = sum_dims(g, axes, false);
  }
  if (gi) gi = in_convolution_format(gi, input.get(), weight.get());
  if (gw) gw = in_convolution_format(gw, input.get(), weight.get());
  return Grads{ops, {gi, gw, gb, PyRef(), PyRef(), PyRef(), PyRef(), PyRef(), PyRef()}};
}

}  // namespace torch_c::autograd
