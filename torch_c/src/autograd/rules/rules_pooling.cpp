// The derivative rules of the average pools: avg_pool2d for every window
// (each output cell's gradient over its divisor, spread over its window and
// summed where windows overlap), adaptive_avg_pool2d where the windows tile
// the input; every other case is refused by name. Unbatched inputs are one
// batch of their planes.
#include "aten/dispatch/dtype_tags.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "autograd/derivative.hpp"
#include "autograd/rules/rules.hpp"
#include "autograd/rules/rules_support.hpp"
#include "ondrel/tensor.hpp"

namespace torch_c::autograd {
namespace {

Shape pair(Shape v, std::string_view op, const char* name) {
  if (v.size() == 1) return {v[0], v[0]};
  if (v.size() == 2) return v;
  refuse(std::string(op) + "'s gradient was given " + name + "=" + list_text(v));
}

// The extent of one axis' windows: where window o starts in the padded
// input and how many cells it divides by (the cells up to the padded end, or
// only those inside the input without count_include_pad).
struct AxisWindows {
  std::vector<int64_t> start, divisor;
};

AxisWindows axis_windows(int64_t out, int64_t in, int64_t k, int64_t stride, int64_t pad, bool include_pad) {
  AxisWindows w;
  for (int64_t o = 0; o < out; ++o) {
    const int64_t lo = o * stride - pad, hi = std::min(lo + k, in + pad);
    w.start.push_back(lo);
    w.divisor.push_back(include_pad ? hi - lo : std::min(hi, in) - std::max<int64_t>(lo, 0));
  }
  return w;
}

// avg_pool2d's input gradient for a batched input `s` ({N, C, H, W}) and its
// gradient `g` ({N, C, OH, OW}): g over each cell's divisor, copied into the
// cell's window as a column of col2im's, which sums the overlaps; the padded
// rows and columns are then cropped off (and any rows no window reaches
// added back as zeros).
PyRef avg_pool2d_input_grad(const RuleCtx& c, const Operands& ops, PyRef g, const Shape& s) {
  const Shape window = pair(i64_list(ops, 1, "kernel_size", c.op()), c.op(), "kernel_size");
  Shape stride = window;
  if (present(ops, 2)) {
    Shape given = i64_list(ops, 2, "stride", c.op());
    if (!given.empty()) stride = pair(given, c.op(), "stride");
  }
  const Shape padding = present(ops, 3) ? pair(i64_list(ops, 3, "padding", c.op()), c.op(), "padding") : Shape{0, 0};
  const bool include_pad = opt_bool(ops, 5, true);
  const Shape gs = dims(g.get());
  if (gs.size() != 4 || gs[0] != s[0] || gs[1] != s[1])
    refuse(std::string(c.op()) + "'s gradient was given a " + list_text(gs) + " gradient for a " + list_text(s) + " input");
  const int64_t OH = gs[2], OW = gs[3];
  if (product(gs) == 0) return zeros_shaped(g, s);
  PyRef h;
  if (present(ops, 6)) {
    h = call(keys::div_Scalar, {g, py_int(opt_i64(ops, 6, 1))});
  } else {
    const AxisWindows rows = axis_windows(OH, s[2], window[0], stride[0], padding[0], include_pad);
    const AxisWindows cols = axis_windows(OW, s[3], window[1], stride[1], padding[1], include_pad);
    ondrel::HostVec<int64_t> d(static_cast<std::size_t>(OH * OW));
    for (int64_t i = 0; i < OH; ++i)
      for (int64_t j = 0; j < OW; ++j) d[static_cast<std::size_t>(i * OW + j)] = rows.divisor[i] * cols.divisor[j];
    const ondrel::Device device = ondrel::Device::cpu();
    PyRef divisors = aten::finish(
        aten::ew::ok(c.op(), ondrel::Tensor::from_vec_impl(std::move(d), ondrel::Shape({static_cast<std::size_t>(OH),
                                                                                       static_cast<std::size_t>(OW)}),
                                                       device, false)),
        aten::tag::kInt64);
    h = call(keys::div_Tensor, {g, divisors});
  }
  const int64_t kk = window[0] * window[1], L = OH * OW;
  h = reshape(std::move(h), {s[0], s[1], 1, L});
  h = contiguous(expand_to(std::move(h), {s[0], s[1], kk, L}));
  h = reshape(std::move(h), {s[0], s[1] * kk, L});
  const int64_t HQ = (OH - 1) * stride[0] + window[0], WQ = (OW - 1) * stride[1] + window[1];
  PyRef folded = call(keys::col2im, {h, py_list({HQ, WQ}), py_list(window), py_list({1, 1}), py_list({0, 0}),
                                     py_list(stride)});
  return call(keys::constant_pad_nd, {folded, py_list({-padding[1], s[3] - (WQ - padding[1]), -padding[0],
                                                       s[2] - (HQ - padding[0])}), py_float(0.0)});
}

Grads avg_pool_backward(const RuleCtx& c, bool adaptive) {
  Operands ops = adaptive ? bind(c.node, c.env, {"self", "output_size"})
                          : bind(c.node, c.env, {"self", "kernel_size", "stride", "padding", "ceil_mode",
                                                 "count_include_pad", "divisor_override"});
  PyRef g = grad0(c);
  PyRef x = need(ops, 0, c.op(), "self").value;
  const Shape given = dims(x.get());
  if (given.size() != 3 && given.size() != 4)
    refuse(std::string(c.op()) + "'s gradient is implemented for a rank-3 or rank-4 input, and this node's is rank-" +
           std::to_string(given.size()));
  Shape s = given;
  if (s.size() == 3) {
    s.insert(s.begin(), 1);
    Shape gs = dims(g.get());
    gs.insert(gs.begin(), 1);
    g = reshape(std::move(g), gs);
  }
  Grads r{ops, std::vector<PyRef>(ops.size())};
  if (!adaptive) {
    r.grads[0] = in_input_format(reshape(avg_pool2d_input_grad(c, ops, std::move(g), s), given), x.get());
    return r;
  }
  Shape window;
  {
    Shape out = pair(i64_list(ops, 1, "output_size", c.op()), c.op(), "output_size");
    for (std::size_t a = 0; a < 2; ++a)
      if (out[a] < 1 || s[2 + a] % out[a] != 0)
        refuse("adaptive_avg_pool2d's gradient is implemented where the output size divides the input, and axis " +
               std::to_string(a) + " is " + std::to_string(s[2 + a]) + " into " + std::to_string(out[a]) +
               ": upstream's windows there have different sizes and overlap, which this rule cannot express");
    window = {s[2] / out[0], s[3] / out[1]};
  }
  for (std::size_t a = 0; a < 2; ++a)
    if (window[a] < 1 || s[2 + a] % window[a] != 0)
      refuse(std::string(c.op()) + "'s gradient is implemented where the window tiles the input, and axis " +
             std::to_string(a) + " is " + std::to_string(s[2 + a]) + " in windows of " + std::to_string(window[a]) +
             " -- upstream drops the partial tail, and a rule that scattered into it would be wrong there rather than "
             "merely short");
  Shape gs = dims(g.get());
  if (gs.size() != 4 || gs[2] * window[0] != s[2] || gs[3] * window[1] != s[3])
    refuse(std::string(c.op()) + "'s gradient was given a " + list_text(gs) + " gradient for a " + list_text(s) +
           " input in windows of " + list_text(window));
  PyRef h = call(keys::div_Scalar, {g, py_float(static_cast<double>(window[0] * window[1]))});
  h = reshape(std::move(h), {gs[0], gs[1], gs[2], 1, gs[3], 1});
  h = expand_to(std::move(h), {gs[0], gs[1], gs[2], window[0], gs[3], window[1]});
  h = contiguous(std::move(h));
  r.grads[0] = in_input_format(reshape(std::move(h), given), x.get());
  return r;
}

}  // namespace

Grads avg_pool2d(const RuleCtx& c) { return avg_pool_backward(c, false); }
Grads adaptive_avg_pool2d(const RuleCtx& c) { return avg_pool_backward(c, true); }

}  // namespace torch_c::autograd
