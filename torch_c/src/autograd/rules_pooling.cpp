// The derivative rules of the average pools (avg_pool2d, adaptive_avg_pool2d)
// where the windows tile the input; every other case is refused by name.
#include "autograd/derivative.hpp"
#include "autograd/rules.hpp"
#include "autograd/rules_support.hpp"

namespace torch_c::autograd {
namespace {

// Spreads each output cell's gradient evenly over the input cells of its window, the transpose of
// averaging disjoint windows. Both entry points share one function, which first reduces either
// operator to a window height and width and refuses what does not tile. Only after those checks
// does it build the result: divide by the window's area, repeat along two inserted axes, and fold
// back to the input's shape.
Shape pair(Shape v, std::string_view op, const char* name) {
  if (v.size() == 1) return {v[0], v[0]};
  if (v.size() == 2) return v;
  refuse(std::string(op) + "'s gradient was given " + name + "=" + list_text(v));
}

Grads avg_pool_backward(const RuleCtx& c, bool adaptive) {
  // The operand indices used below are positions in these name lists, so the lists and the reads
  // must change together.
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
    // The test for sizes below 1 comes first, which keeps a zero output size out of the modulo and
    // the later division.
    for (std::size_t a = 0; a < 2; ++a)
      if (out[a] < 1 || s[2 + a] % out[a] != 0)
        refuse("adaptive_avg_pool2d's gradient is implemented where the output size divides the input, and axis " +
               std::to_string(a) + " is " + std::to_string(s[2 + a]) + " into " + std::to_string(out[a]) +
               ": upstream's windows there have different sizes and overlap, which this rule cannot express");
    // An 8 by 6 input pooled to 4 by 2 gives windows of 2 by 3.
    window = {s[2] / out[0], s[3] / out[1]};
  } else {
    window = pair(i64_list(ops, 1, "kernel_size", c.op()), c.op(), "kernel_size");
    // An absent or empty stride leaves this default in place, so it passes the tiling test.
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
  // An adaptive input axis of 0 passes the divisibility test above but yields a window of 0, which
  // is refused here before the modulo.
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
  // A 2 by 3 window divides by 6, done while there is still one value per window.
  PyRef h = call(keys::div_Scalar, {g, py_float(static_cast<double>(window[0] * window[1]))});
  // Each size-1 axis sits right after the axis it repeats, so copies land next to each other:
  // 4,1,2,1 expands to 4,2,2,3 and folds to 8 by 6.
  h = reshape(std::move(h), {gs[0], gs[1], gs[2], 1, gs[3], 1});
  h = expand_to(std::move(h), {gs[0], gs[1], gs[2], window[0], gs[3], window[1]});
  // Expanded axes share elements, so the copies are written out before axes are merged.
  h = contiguous(std::move(h));
  // Only the input receives a gradient; the slots of sizes and flags stay null.
  Grads r{ops, std::vector<PyRef>(ops.size())};
  r.grads[0] = reshape(std::move(h), s);
  return r;
}

}  // namespace

Grads avg_pool2d(const RuleCtx& c) { return avg_pool_backward(c, false); }
Grads adaptive_avg_pool2d(const RuleCtx& c) { return avg_pool_backward(c, true); }

}  // namespace torch_c::autograd
