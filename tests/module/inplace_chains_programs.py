"""A seeded generator of in-place chains after a differentiable call: one
call of an operator family (element-wise maths and activations, their
in-place forms, products and quotients of two graph values or of a graph
value and a constant, reductions, softmax, the norms, convolution, pooling,
padding, masked_fill and where), then one to three in-place writes
(unaries, binaries with a number or a tensor, `+=` and `*=`) into its
result, its input, its second operand or a view of one of them, then a
backward through the result; and the runner both sides execute them with
(the autograd bookkeeping runner: `state`, `see`, `leaf`).

Whether the backward computes or refuses is decided by what each node keeps
for its gradient and which of those values a write changed since: the log
(the gradients of both leaves, or the exception's type) must be upstream's."""

from autograd_bookkeeping_programs import LOG_RUNNER, RUN_ALL
from program_draws import Draws, draw_programs

RUNNER = LOG_RUNNER + r'''
import torch.nn.functional as F
NAMES.update(F=F)
'''

# Families over a 2-D input h (and a second graph value w of its shape):
# the call that makes y.
FLAT = {
    "relu": "torch.relu(h)", "relu_": "torch.relu_(h)", "sigmoid": "torch.sigmoid(h)", "sigmoid_": "h.sigmoid_()",
    "tanh": "torch.tanh(h)", "tanh_": "h.tanh_()", "exp": "torch.exp(h)", "exp_": "h.exp_()",
    "log": "torch.log(h * h + 0.5)", "sqrt": "torch.sqrt(h * h + 0.5)", "sqrt_": "(h * h + 0.5).sqrt_()",
    "rsqrt": "torch.rsqrt(h * h + 0.5)", "sin": "torch.sin(h)", "sin_": "h.sin_()", "cos": "torch.cos(h)",
    "neg": "torch.neg(h)", "neg_": "h.neg_()", "clamp": "torch.clamp(h, -0.5, 0.5)", "clamp_": "h.clamp_(-0.5, 0.5)",
    "clamp_min": "torch.clamp(h, min=-0.3)", "clamp_min_": "h.clamp_(min=-0.3)", "clamp_min2": "torch.clamp_min(h, 0.1)",
    "clip": "torch.clip(h, -0.3, 0.3)", "silu": "F.silu(h)",
    "gelu": "F.gelu(h)", "pow": "h.pow(2)",
    "mul": "h * w", "mul_": "h.mul_(w)", "mul_const": "h * c", "mul_scalar": "h * 2.5", "mul_scalar_": "h.mul_(2.5)",
    "div": "h / (w * w + 1)", "div_": "h.div_(w * w + 1)", "div_const": "h / (c * c + 1)",
    "const_div": "c / (w * w + 1)", "div_scalar": "h / 4", "div_scalar_": "h.div_(4)",
    "add": "h + w", "add_": "h.add_(w)", "iadd": "h.__iadd__(w)", "sub": "h - w", "rsub": "1 - h",
    "softmax": "torch.softmax(h, -1)", "log_softmax": "torch.log_softmax(h, -1)", "sum": "h.sum(0)",
    "mean": "h.mean(-1, keepdim=True)", "mm": "h @ w.t()", "mm_const": "h @ c.t()", "matmul": "torch.matmul(h, w.t())",
    "layer_norm": "F.layer_norm(h, (h.shape[-1],))", "masked_fill": "h.masked_fill(m, 0.5)",
    "masked_fill_": "h.masked_fill_(m, 0.5)", "where": "torch.where(m, h, w)", "pad": "F.pad(h, (1, 1))",
    "square": "h * h", "addcmul": "h + w * c",
}
# Families over a 4-D input h (2, 3, 4, 4).
SPATIAL = {
    "batch_norm": "F.batch_norm(h, None, None, training=True)",
    "batch_norm_affine": "F.batch_norm(h, None, None, weight=g, bias=b, training=True)",
    "conv": "F.conv2d(h, k, padding=1)", "conv_bn": "F.batch_norm(F.conv2d(h, k, padding=1), None, None, training=True)",
    "avg_pool": "F.avg_pool2d(h, 2)", "adaptive_pool": "F.adaptive_avg_pool2d(h, 1)",
    "instance": "F.relu(F.batch_norm(h, None, None, training=True))",
}

UNARY = ["relu_()", "sigmoid_()", "tanh_()", "exp_()", "neg_()", "sin_()", "clamp_(-0.5, 0.5)", "clamp_(min=-0.3)",
         "mul_(2)", "div_(2.0)", "add_(1)", "sub_(0.5)", "zero_()"]
BINARY = ["add_({o})", "mul_({o})", "sub_({o})", "div_({o} * {o} + 1)", "__iadd__({o})", "__imul__({o})",
          "copy_({o})"]


class Gen(Draws):
    def leaf(self, shape, dtype, grad=True):
        text = f"leaf({tuple(shape)!r}, {dtype!r}, {self.pick('normal', 'halves', 'normal')!r}, {self.next_seed()})"
        return text + (".requires_grad_()" if grad else "")


SHAPE_KEEPING = set(FLAT) - {"sum", "mean", "mm", "mm_const", "matmul", "pad"}


def write(g, target, full):
    """One in-place write into `target`: a unary, or a binary with a graph
    value or a constant (of the target's shape when `full`, else 0-dim)."""
    if g.chance(0.45):
        return f"{target}.{g.pick(*UNARY)}"
    o = g.pick("w2", "c2", "w2") if full and g.chance(0.6) else g.pick("s2", "c0", "s2")
    return f"{target}.{g.pick(*BINARY).format(o=o)}"


def gen_chain(g):
    spatial = g.chance(0.25)
    family = g.pick(*(SPATIAL if spatial else FLAT))
    call = (SPATIAL if spatial else FLAT)[family]
    shape = (2, 3, 4, 4) if spatial else g.pick((3, 4), (2, 3), (4, 4))
    dt = g.pick("float32", "float64", "float64")
    lines = [f"x = {g.leaf(shape, dt)}", f"v = {g.leaf(shape, dt)}",
             "h = " + g.pick("x * 1", "x.exp() - 1", "x + 0"), "w = v * 1",
             f"c = {g.leaf(shape, dt, grad=False)}", "m = c > 0"]
    if spatial:
        lines += [f"k = {g.leaf((3, 3, 3, 3), dt)}", f"g = {g.leaf((3,), dt)}", f"b = {g.leaf((3,), dt)}"]
    lines.append(f"y = {call}")
    lines += [f"u = {g.leaf(shape, dt)}", "w2 = u * 1", f"c2 = {g.leaf(shape, dt, grad=False)}",
              f"s = {g.leaf((), dt)}", "s2 = s * 1", f"c0 = {g.leaf((), dt, grad=False)}"]
    # What the writes go into: the result, the operand it was made from, the
    # second operand, a view of the result or of the input.
    same = spatial and family in ("batch_norm", "batch_norm_affine", "instance") or family in SHAPE_KEEPING
    targets = ["y", "y", "y", "h", "w", "y[0]", "h[0]", "y.view(-1)", "y.transpose(0, 1)", "h.transpose(0, 1)"]
    for _ in range(g.rng.randint(1, 3)):
        target = g.pick(*targets)
        lines.append(write(g, target, target in ("h", "w") or target == "y" and same))
    lines.append("L = " + g.pick("y.sum()", "(y * y).sum()", "y.sum() + h.sum()"))
    lines.append(g.pick("L.backward()", "L.backward()",
                        "see('grads', torch.autograd.grad(L, [x, v], allow_unused=True))"))
    lines += ["see('x.grad', x.grad)", "see('v.grad', v.grad)"]
    if spatial:
        lines += ["see('k.grad', k.grad)", "see('g.grad', g.grad)"]
    lines += ["see('u.grad', u.grad)", "see('s.grad', s.grad)", "see('y', y)"]
    return "\n".join(lines)


GENERATORS = [(gen_chain, 1)]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER + RUN_ALL
