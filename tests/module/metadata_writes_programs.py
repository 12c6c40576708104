"""A seeded generator of programs that change a tensor's metadata in place,
and the runner both sides execute them with: `t.data = other` (of the same
or another shape, dtype or device, a graph value, a view, a tensor sharing
t's storage), detach_, set_ (bare, from a tensor, from a storage, with an
offset, sizes and strides, out of bounds or overlapping), resize_ and
resize_as_, as_strided_, the in-place view operators (t_, transpose_,
squeeze_, unsqueeze_, swapdims_, swapaxes_), `.grad =` (of the wrong shape,
dtype or device, a graph value, None), requires_grad_ and retain_grad, over
leaves that require grad, graph values and views of either; then writes
through views taken before, reads, and a backward through what is left.

A program is one statement per line over the autograd bookkeeping runner's
helpers (autograd_bookkeeping_programs.LOG_RUNNER: `state`, `see`, `leaf`)
and two of its own: `meta(tag, t)` logs a tensor's dtype, device, shape,
strides, storage offset, contiguity, whether `_base` is None and its
storage's size in bytes; `alias(tag, a, b)` whether two tensors start at
the same address and whether they share a storage. A read a placeholder
member refuses by name is logged as "unserved" (it matches any upstream
value); the runner stops at the first exception, which ends the log."""

from autograd_bookkeeping_programs import LOG_RUNNER, RUN_ALL, views
from program_draws import Draws, draw_programs

RUNNER = LOG_RUNNER + r'''
def read(f):
    try:
        return f()
    except NotImplementedError:
        return "unserved"
    except Exception as e:
        return ["exc", type(e).__name__]

def meta(tag, t):
    LOG.append(["meta", tag, str(t.dtype), t.device.type, list(t.shape), list(t.stride()), t.storage_offset(),
                read(t.is_contiguous), read(lambda: t._base is None), read(lambda: t.untyped_storage().nbytes())])

def alias(tag, a, b):
    LOG.append(["alias", tag, read(lambda: a.data_ptr() == b.data_ptr()),
                read(lambda: a.untyped_storage().data_ptr() == b.untyped_storage().data_ptr())])

NAMES.update(meta=meta, alias=alias)
'''

SHAPES = [(2, 3), (2, 3), (3,), (4,), (1, 3), (3, 1), (2, 2), (), (0, 3), (2, 1, 2)]
DTYPES = ["float32", "float32", "float32", "float64", "float16", "bfloat16", "complex64"]
OTHER_SHAPES = [(2, 3), (3, 2), (5,), (1,), (), (0,), (2, 2, 2)]


class Gen(Draws):
    def leaf(self, shape, dtype, grad):
        kind = "halves" if dtype.startswith("complex") else self.pick("halves", "normal", "ties")
        text = f"leaf({tuple(shape)!r}, {dtype!r}, {kind!r}, {self.next_seed()}, {self.layout(shape)!r})"
        return text + (".requires_grad_()" if grad else "")


def data_source(g, t, dt):
    """What `t.data = ...` assigns."""
    return g.pick("o", "o.detach()", g.leaf(g.pick(*OTHER_SHAPES), dt, False), f"{t}.detach() * 3",
                  g.leaf(g.pick(*OTHER_SHAPES), g.pick("float64", "int64", "float16"), False),
                  f"torch.empty({g.pick(*OTHER_SHAPES)!r}, device='meta')", "y", "v", "x", "x.view(-1)",
                  "x.detach()[..., :1]", f"{t}.t()", "torch.ones(3, dtype=torch.int64)", "y.detach()")


def set_source(g, t):
    """The arguments of `t.set_(...)`."""
    s = g.pick("o", "x", "y", "v", "o.detach()", "torch.ones(3)", "x.detach()")
    if g.chance(0.45):
        return g.pick("", s, s)
    st = f"{s}.untyped_storage()"
    if g.chance(0.25):
        return st
    off = g.pick(0, 0, 1, 2, 5)
    size, stride = g.pick(((2,), (1,)), ((2, 2), (2, 1)), ((2, 2), (1, 1)), ((3,), (0,)), ((100,), (1,)),
                          ((2,), (2,)), ((0,), (1,)), ((2, 1), (1, 5)), ((1,), None), (None, None))
    if size is None:
        return f"{st}, {off}, ({s}.numel() - {off},)"
    return f"{st}, {off}, {size!r}" + (f", {stride!r}" if stride is not None else "")


def view_op(g):
    return g.pick("t_()", "t_()", "transpose_(0, -1)", "squeeze_()", "squeeze_(0)", "unsqueeze_(0)",
                  "unsqueeze_(-1)", "swapdims_(0, -1)", "swapaxes_(-1, 0)", "as_strided_((2,), (1,))",
                  "as_strided_((2, 2), (1, 1))", "as_strided_((1,), (1,), 2)", "transpose_(0, 1)")


def step(g, t, dt):
    """One metadata change of the tensor named `t`."""
    kind = g.pick(*(k for k, w in STEP_WEIGHTS for _ in range(w)))
    if kind == "data":
        return f"{t}.data = {data_source(g, t, dt)}"
    if kind == "data_view":
        return f"{t}.data." + g.pick("t_()", "mul_(2)", "zero_()", "unsqueeze_(0)", "set_()", "add_(1)")
    if kind == "detach":
        return f"{t}.detach_()"
    if kind == "set":
        return f"{t}.set_({set_source(g, t)})"
    if kind == "resize":
        return f"{t}." + g.pick("resize_(4)", "resize_(0)", "resize_(2, 3)", "resize_(1)", f"resize_as_(o)",
                                "resize_as_(torch.ones(2, 2))", "resize_(2, 1, 2, 1, memory_format=torch.channels_last)",
                                "resize_as_(torch.ones(1, 2, 2, 1).contiguous(memory_format=torch.channels_last), "
                                "memory_format=torch.preserve_format)", f"resize_({t}.numel())")
    if kind == "view_op":
        return f"{t}.{view_op(g)}"
    if kind == "grad":
        target = g.pick("x", "x", "o", "y", "v")
        return f"{target}.grad = " + g.pick("torch.ones_like({s})", "torch.ones(7)", "torch.ones_like({s}, dtype=torch.float64)",
                                            "torch.ones_like({s}, device='meta')", "y", "None", "torch.ones_like({s}).t()",
                                            "torch.zeros(1).expand_as({s})", "{s}.detach() * 2",
                                            "torch.ones_like({s}).requires_grad_()").format(s=target)
    if kind == "flag":
        return f"{t}." + g.pick("requires_grad_()", "requires_grad_(False)", "retain_grad()", "retain_grad()")
    return f"{t}." + g.pick("add_(1)", "mul_(2)", "zero_()", "copy_(torch.ones_like({t}))", "fill_(0.5)").format(t=t)


STEP_WEIGHTS = [("data", 7), ("data_view", 2), ("detach", 3), ("set", 6), ("resize", 2), ("view_op", 5),
                ("grad", 4), ("flag", 3), ("write", 3)]


def gen_metadata(g, steps=None):
    dt, shape = g.pick(*DTYPES), g.pick(*SHAPES)
    grad = g.chance(0.7)
    lines = [f"x = {g.leaf(shape, dt, grad)}",
             "y = " + g.pick("x * 2", "x.exp()", "x + 0", "x.clone()", "x[...]", "x.view(-1).view_as(x)"),
             "v = " + g.pick(*views(shape)).replace("B", g.pick("x", "y", "y")),
             f"o = {g.leaf(g.pick(*OTHER_SHAPES), g.pick(dt, dt, 'float64'), g.chance(0.5))}"]
    if g.chance(0.3):
        lines.append(g.pick("y.retain_grad()", "v.retain_grad()"))
    for _ in range(steps or g.rng.randint(1, 3)):
        t = g.pick("x", "x", "y", "y", "v", "v", "o")
        lines.append(step(g, t, dt))
        lines.append(f"state({t!r}, {t})")
        lines.append(f"meta({t!r}, {t})")
        if g.chance(0.5):
            lines.append(f"see({t!r}, {t})")
        if g.chance(0.4):
            a, b = g.rng.sample(["x", "y", "v", "o"], 2)
            lines.append(f"alias('{a}~{b}', {a}, {b})")
    if g.chance(0.4):
        lines.append(g.pick("v.add_(1)", "v.mul_(2)", "v.zero_()", "x.add_(1)", "y.mul_(3)", "v[...] = 2.5"))
        lines.append("state('v', v)")
    for t in ("x", "y", "v"):
        lines.append(f"see({t!r}, {t})")
    terms = g.rng.sample(["x", "y", "v", "o"], g.rng.randint(1, 3))
    f = "{}.abs().sum()" if dt.startswith("complex") else g.pick("{}.sum()", "({} * {}).sum()")
    lines.append("L = " + " + ".join(f.replace("{}", t) for t in terms))
    lines.append(g.pick("L.backward()", "L.backward()", "see('grads', torch.autograd.grad(L, [x, o], allow_unused=True))"))
    for t in ("x", "o", "y", "v"):
        lines.append(f"see('{t}.grad', {t}.grad)")
    lines.append("state('x', x)")
    return "\n".join(lines)


def gen_chain(g):
    return gen_metadata(g, g.rng.randint(2, 4))


GENERATORS = [(gen_metadata, 3), (gen_chain, 2)]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER + RUN_ALL
