"""A seeded generator of small programs over custom autograd Functions and
module hooks, run by autograd_bookkeeping_programs' log runner.

Functions: the forward with ctx or with setup_context; tensor, number and
None inputs of which some require grad, inputs of broadcast shapes; one to
three outputs (the input itself, a view of it, new tensors, integer and bool
tensors, numbers), some unused, some marked non-differentiable; tensors
saved for backward (inputs, outputs, intermediates) and written in place
afterwards; in-place Functions (mark_dirty) on leaves, graph values and
views; set_materialize_grads(False); backwards that return None, too many or
too few gradients, gradients of another shape, dtype or device or of a
broadcast shape; the Function applied under grad modes, nested in another,
differentiated twice (create_graph) or once_differentiable; retain_graph
and a second backward. Module hooks: forward pre-hooks and forward hooks
(with_kwargs, always_call, returning replacements), full backward hooks and
pre-hooks (returning replacement gradients) on modules of one or two inputs
and outputs, inputs that do not require grad, in-place writes after the
module, removed handles and global forward hooks.

A program's log holds what the Function's backward and each hook saw, the
gradients, versions, grad_fn names and next_functions, up to the first
exception (its type and first message line)."""

from autograd_bookkeeping_programs import LOG_RUNNER, RUN_ALL
from program_draws import Draws, draw_programs

RUNNER = LOG_RUNNER + r'''
import torch.nn as nn
from torch.autograd.function import once_differentiable

def nexts(t):
    """The names of a tensor's grad_fn's next functions and their input
    numbers, or "unserved" where the member is a placeholder."""
    if t.grad_fn is None:
        return None
    try:
        return [[None if f is None else type(f).__name__, k] for f, k in t.grad_fn.next_functions]
    except NotImplementedError:
        return "unserved"

def told(v):
    """A value as the log tells it: tensors by describe, sequences item by
    item, None, bools, ints and strings as they are, the rest by repr."""
    if isinstance(v, (tuple, list)):
        return [told(x) for x in v]
    if isinstance(v, dict):
        return [[k, told(x)] for k, x in sorted(v.items())]
    if isinstance(v, torch.Tensor):
        return describe(v)
    return v if v is None or isinstance(v, (bool, int, str)) else ["py", type(v).__name__, repr(v)]

def see_told(tag, v):
    LOG.append(["see", tag, told(v)])

def scaled(v, k):
    """Tensors (in a tuple, or alone) times k; anything else as it is."""
    if isinstance(v, tuple):
        return tuple(scaled(x, k) for x in v)
    return v * k if isinstance(v, torch.Tensor) else v

def pre_hook(name, kind):
    def f(module, args, *kwargs):
        LOG.append(["pre", name, told(args), told(kwargs)])
        if kind == "scale":
            return (scaled(args, 2), kwargs[0]) if kwargs else scaled(args, 2)
        if kind == "single" and not kwargs:
            return args[0] * 3
        if kind == "raise":
            raise ValueError("pre-hook refuses")
        return None
    return f

def fwd_hook(name, kind):
    def f(module, args, *rest):
        LOG.append(["fwd", name, told(args), told(rest)])
        if kind == "scale":
            return scaled(rest[-1], 3)
        if kind == "raise":
            raise ValueError("hook refuses")
        return None
    return f

def bw_hook(name, kind):
    def f(module, grad_input, grad_output):
        LOG.append(["bw", name, told(grad_input), told(grad_output)])
        if kind == "scale":
            return scaled(grad_input, 2)
        if kind == "count":
            return tuple(grad_input) + (None,)
        if kind == "shape":
            return tuple(None if g is None else torch.ones(g.numel() + 1) for g in grad_input)
        return None
    return f

def bw_prehook(name, kind):
    def f(module, grad_output):
        LOG.append(["bwpre", name, told(grad_output)])
        if kind == "scale":
            return scaled(grad_output, 5)
        if kind == "count":
            return tuple(grad_output) + (None,)
        return None
    return f

def global_forward_hook(name, kind):
    CLEANUPS.append(nn.modules.module.register_module_forward_hook(fwd_hook(name, kind)).remove)

def global_pre_hook(name, kind):
    CLEANUPS.append(nn.modules.module.register_module_forward_pre_hook(pre_hook(name, kind)).remove)

def linear(n_in, n_out, seed):
    """A Linear layer whose weight and bias are halves drawn from `seed`."""
    m = nn.Linear(n_in, n_out)
    with torch.no_grad():
        m.weight.copy_(leaf((n_out, n_in), "float32", "halves", seed))
        m.bias.copy_(leaf((n_out,), "float32", "halves", seed + 1))
    return m

class Pair(nn.Module):
    def forward(self, a, b):
        return a * b, a + b

class Mixed(nn.Module):
    def forward(self, a, k, b=None):
        return a * k + (0 if b is None else b)

class Sink(nn.Module):
    def forward(self, a, b):
        return (a * b).sum()

NAMES.update({"see": see_told, "nn": nn, "once_differentiable": once_differentiable, "nexts": nexts, "told": told,
              "pre_hook": pre_hook, "fwd_hook": fwd_hook, "bw_hook": bw_hook, "bw_prehook": bw_prehook,
              "global_forward_hook": global_forward_hook, "global_pre_hook": global_pre_hook,
              "linear": linear, "Pair": Pair, "Mixed": Mixed, "Sink": Sink})
'''

SHAPES = [(2, 3), (3,), (2, 2), ()]
DTYPES = ["float32", "float32", "float64", "float64", "complex64"]


class Gen(Draws):
    def leaf(self, shape, dtype, grad=True, kind=None):
        kind = kind or self.pick("halves", "halves", "ties", "normal")
        text = f"leaf({tuple(shape)!r}, {dtype!r}, {kind!r}, {self.next_seed()})"
        return text + (".requires_grad_()" if grad else "")

    def loss(self, names, dtype):
        if dtype.startswith("complex"):
            return " + ".join(f"{n}.abs().sum()" for n in names)
        return " + ".join(self.pick("{}.sum()", "({} * {}).sum()", "{}.exp().sum()").replace("{}", n) for n in names)


# Output forms over the tensor inputs a (always), b (when there is one) and
# a number k (when there is one).
OUTPUTS = ["a * 2", "a * 2", "a.exp()", "a.clone()", "a", "a.view_as(a)", "a[...]", "torch.ones_like(a)",
           "(a > 0)", "a.long()", "a * k", "a + b", "a * b", "b * 3", "b", "3", "k"]
# A gradient returned for one input from `total` (the sum of the output
# gradients that arrived) and `s` (a saved tensor).
GRADS = ["total", "total", "total", "total * 2", "total * s", "None", "total.sum()", "torch.ones(7)",
         "total.double()", "total.float()", "total.to(torch.float16)", "total[None]", "total.to('meta')",
         "total.detach()", "total.clamp(-1e6, 1e6).long()"]


def tensor_input(g, shape, dt):
    """An input's text and whether it requires grad: a leaf, a graph value,
    a view of one, or a plain tensor."""
    grad = g.chance(0.75)
    text = g.leaf(shape, dt, grad)
    form = g.pick("{}", "{}", "{}", "({} * 1)", "{}.detach()")
    return form.format(text), grad and form != "{}.detach()"


def function_class(g, name, n_in, args, outs, saved, ctx_lines, grads, style, deco, extra_bw):
    """The source of a Function `name` whose forward takes `args`, runs
    `ctx_lines` (ctx calls; in the setup style they go to setup_context),
    returns `outs` and saves `saved`; its backward logs needs_input_grad and
    the gradients it got and returns `grads`."""
    n_out = len(outs)
    gs = [f"g{k}" for k in range(n_out)]
    lines = [f"class {name}(torch.autograd.Function):", "    @staticmethod"]
    out = outs[0] if n_out == 1 else "(" + ", ".join(outs) + ",)"
    if style == "ctx":
        lines.append(f"    def forward(ctx, {', '.join(args)}):")
        lines.append("        see('fwd.grad_enabled', torch.is_grad_enabled())")
        lines.append(f"        out = {out}")
        lines += ["        " + l for l in ctx_lines]
        if saved:
            lines.append(f"        ctx.save_for_backward({', '.join(saved)})")
        lines.append("        return out")
    else:
        lines.append(f"    def forward({', '.join(args)}):")
        lines.append(f"        return {out}")
        lines.append("    @staticmethod")
        lines.append("    def setup_context(ctx, inputs, output):")
        lines.append(f"        {', '.join(args)}, = inputs")
        lines.append("        out = output")
        lines += ["        " + l for l in ctx_lines]
        if saved:
            lines.append(f"        ctx.save_for_backward({', '.join(saved)})")
    lines.append("    @staticmethod")
    if deco:
        lines.append("    @once_differentiable")
    lines.append(f"    def backward(ctx, {', '.join(gs)}):")
    lines.append(f"        see('bw', [list(ctx.needs_input_grad), [{', '.join(gs)}]])")
    lines.append("        s = ctx.saved_tensors[0] if ctx.saved_tensors else 1")
    lines.append(f"        got = [g for g in [{', '.join(gs)}] if isinstance(g, torch.Tensor) "
                 "and g.dtype.is_floating_point + g.dtype.is_complex]")
    lines.append("        total = sum(got[1:], got[0]) if got else None")
    lines += ["        " + l for l in extra_bw]
    ret = grads[0] if len(grads) == 1 and g.chance(0.5) else "(" + ", ".join(grads) + ",)"
    lines.append(f"        return {ret}")
    return lines


def gen_function(g):
    """A Function over tensor, number and None inputs, then a backward or autograd.grad."""
    dt = g.pick(*DTYPES)
    shape = g.pick(*SHAPES)
    two = g.chance(0.6)
    has_k, has_none = g.chance(0.4), g.chance(0.2)
    lines, args, tensors, grads_in = [], [], [], []
    a_text, a_grad = tensor_input(g, shape, dt)
    lines.append(f"xa = {a_text}")
    args.append("a")
    tensors.append(("xa", a_grad))
    if two:
        b_shape = g.pick(shape, shape, shape[1:], ()) if shape else ()
        b_text, b_grad = tensor_input(g, b_shape, dt)
        lines.append(f"xb = {b_text}")
        args.append("b")
        tensors.append(("xb", b_grad))
    if has_k:
        args.append("k")
    if has_none:
        args.append("n")
    forms = [o for o in OUTPUTS if ("b" not in o or two) and ("k" not in o or has_k)]
    outs = [g.pick(*forms) for _ in range(g.pick(1, 1, 2, 3))]
    ctx_lines = []
    if g.chance(0.25):
        ctx_lines.append("ctx.set_materialize_grads(False)")
    tensor_outs = [k for k, o in enumerate(outs) if o not in ("3", "k")]
    if len(outs) > 1 and tensor_outs and g.chance(0.3):
        k = g.pick(*tensor_outs)
        ctx_lines.append(f"ctx.mark_non_differentiable(out[{k}])")
    if g.chance(0.2):
        ctx_lines.append("see('needs', list(ctx.needs_input_grad))")
    saved = []
    if g.chance(0.5):
        saved.append(g.pick("a", "a", "out" if len(outs) == 1 and outs[0] not in ("3", "k") else "a",
                            "a * 3" if g.chance(0.5) else "a"))
        saved = [s if s != "a * 3" else "a" for s in saved]
        if saved[0] == "out" and len(outs) > 1:
            saved[0] = "out[0]"
    grads = [g.pick(*GRADS) for _ in args]
    for k, arg in enumerate(args):
        if arg in ("k", "n") and g.chance(0.8):
            grads[k] = "None"
    if g.chance(0.15):
        grads.append(g.pick("None", "total"))
    elif g.chance(0.1) and len(grads) > 1:
        grads.pop()
    style = g.pick("ctx", "ctx", "setup")
    lines += function_class(g, "F", len(args), args, outs, saved, ctx_lines, grads, style, False, [])
    call = (["xa"] + (["xb"] if two else []) + ([g.pick("2", "0.5", "-1")] if has_k else [])
            + (["None"] if has_none else []))
    mode = g.pick(None, None, None, None, "torch.no_grad()", "torch.enable_grad()", "torch.inference_mode()")
    if mode:
        lines.append(f"exec('with {mode}:\\n    y = F.apply({', '.join(call)})')")
    else:
        lines.append(f"y = F.apply({', '.join(call)})")
    lines.append("ys = y if isinstance(y, tuple) else (y,)")
    if g.chance(0.25):
        # Hooks on the call's node and on its first output.
        lines.append("t0 = ys[0] if isinstance(ys[0], torch.Tensor) else xa")
        lines.append(g.pick("t0.grad_fn.register_hook(node_hook('node'))",
                            "t0.grad_fn.register_prehook(node_prehook('node'))",
                            f"t0.register_hook(hook('out', {g.pick('none', 'double', 'shape', 'dtype')!r}))"))
    lines.append("see('ys', ys)")
    lines.append("see('names', [[type(v.grad_fn).__name__ if v.grad_fn is not None else None, v.requires_grad, "
                 "v is xa] for v in ys if isinstance(v, torch.Tensor)])")
    lines.append("see('next', [nexts(v) for v in ys if isinstance(v, torch.Tensor)])")
    used = [k for k in range(len(outs)) if g.chance(0.7)] or [0]
    terms = [f"ys[{k}]" for k in used if outs[k] not in ("3", "k")]
    if not terms:
        terms = ["ys[0]"]
    fl = [t for t in terms]
    loss = g.loss(fl, dt)
    lines.append(f"L = {loss.replace('.sum()', '.float().sum()') if not dt.startswith('complex') else loss}")
    wrt = [t for t, grad in tensors if grad]
    how = g.pick("backward", "backward", "grad", "twice")
    if how == "grad" and wrt:
        lines.append(f"see('grads', torch.autograd.grad(L, [{', '.join(wrt)}], allow_unused=True))")
    else:
        if how == "twice":
            lines.append("L.backward(retain_graph=" + g.pick("True", "True", "False") + ")")
        lines.append("L.backward()")
        for t, grad in tensors:
            lines.append(f"see('{t}.grad', {t}.grad if {t}.is_leaf else None)")
    return "\n".join(lines)


def gen_saved(g):
    """Tensors saved for backward, then written in place before the backward."""
    dt = g.pick("float32", "float64")
    shape = g.pick((2, 3), (3,), ())
    lines = [f"x = {g.leaf(shape, dt)}", f"a0 = {g.pick('x * 1', 'x.exp()', 'x')}",
             f"c = {g.leaf(shape, dt, grad=False)}"]
    what = g.pick("a", "out", "mid", "a_and_out")
    saved = {"a": ["a"], "out": ["out"], "mid": ["mid"], "a_and_out": ["a", "out"]}[what]
    lines += ["class S(torch.autograd.Function):", "    @staticmethod", "    def forward(ctx, a, c):",
              "        mid = a * 3", "        out = " + g.pick("a * c", "a.exp()", "mid + c"),
              f"        ctx.save_for_backward({', '.join(saved)})"]
    if g.chance(0.15):
        lines.append("        " + g.pick("a.add_(1)", "mid.add_(1)", "out.mul_(2)"))
    lines += ["        return out", "    @staticmethod", "    def backward(ctx, g):",
              "        t = ctx.saved_tensors",
              "        see('saved', t)"]
    if g.chance(0.3):
        lines.append("        see('again', len(ctx.saved_tensors))")
    lines.append("        return g * t[0], None")
    lines.append("y = S.apply(a0, c)")
    lines.append("state('y', y)")
    write = g.pick("a0.add_(1)", "y.mul_(2)", "c.add_(1)", "y[...].zero_()", "a0.detach().add_(1)", "None",
                   "y.data.add_(1)", "x.detach().mul_(2)")
    if write.startswith("a0") and lines[1].endswith("= x"):
        write = g.pick("x.detach().mul_(2)", "c.add_(1)")
    lines.append(write)
    lines.append("state('y', y)")
    lines.append("L = " + g.pick("y.sum()", "(y * y).sum()"))
    if g.chance(0.3):
        lines.append("L.backward(retain_graph=True)")
        lines.append(g.pick("y.add_(1)", "c.mul_(2)", "None"))
    lines.append("L.backward()")
    lines.append("see('x.grad', x.grad)")
    return "\n".join(lines)


def gen_dirty(g):
    """An in-place Function (mark_dirty, or not) on a leaf, a graph value or a view of one."""
    dt = g.pick("float32", "float64")
    shape = g.pick((2, 3), (3,), (2, 2))
    lines = [f"x = {g.leaf(shape, dt, grad=g.chance(0.85))}"]
    base = g.pick("x", "y", "y", "y")
    if base == "y":
        lines.append("y = " + g.pick("x * 2", "x.exp()", "x.clone()"))
    target = g.pick("{}", "{}", "{}[0]", "{}[:, 1:]" if len(shape) == 2 else "{}[1:]", "{}.t()" if len(shape) == 2
                    else "{}.view(-1)", "{}.detach()").format(base)
    lines.append(f"v = {target}")
    body = g.pick("a.mul_(2)", "a.add_(1)", "a.exp_()", "a.copy_(a * 3)")
    mark = g.pick("ctx.mark_dirty(a)", "ctx.mark_dirty(a)", "ctx.mark_dirty(a)", "pass")
    ret = g.pick("a", "a", "a", "a.view_as(a)", "(a, a * 2)")
    save = g.chance(0.3)
    lines += ["class D(torch.autograd.Function):", "    @staticmethod", "    def forward(ctx, a):",
              f"        {body}", f"        {mark}"]
    if save:
        lines.append("        ctx.save_for_backward(a)")
    lines += [f"        return {ret}", "    @staticmethod", "    def backward(ctx, *gs):",
              "        see('bw', gs)"]
    if save:
        lines.append("        see('saved', ctx.saved_tensors[0])")
    lines.append("        return gs[0] * 2")
    lines.append("state('v', v)")
    lines.append("r = D.apply(v)")
    lines.append("r = r[0] if isinstance(r, tuple) else r")
    lines.append("see('same', [r is v, r._base is v._base if v._base is not None else r._base is v])")
    lines.append("state('r', r)")
    lines.append("state('v', v)")
    if base == "y":
        lines.append("state('y', y)")
    lines.append("see('next', nexts(r))")
    lines.append("L = " + g.pick(f"{base}.sum()", "(r * r).sum()", f"({base} * {base}).sum() + r.sum()"))
    lines.append("L.backward()")
    lines.append("see('x.grad', x.grad)")
    return "\n".join(lines)


def gen_higher(g):
    """Double backward through a Function, once_differentiable, nested Functions and retain_graph."""
    dt = g.pick("float32", "float64")
    shape = g.pick((2, 3), (3,), ())
    lines = [f"x = {g.leaf(shape, dt)}"]
    case = g.pick("double", "double", "nested", "nested_bw", "retain")
    deco = g.chance(0.3)
    lines += ["class Sq(torch.autograd.Function):", "    @staticmethod", "    def forward(ctx, a):",
              "        ctx.save_for_backward(a)", "        return a * a", "    @staticmethod"]
    if deco:
        lines.append("    @once_differentiable")
    lines += ["    def backward(ctx, g):", "        a, = ctx.saved_tensors",
              "        see('bw', [torch.is_grad_enabled(), g.requires_grad, a.requires_grad])",
              "        return " + g.pick("g * 2 * a", "2 * a * g", "Sq.apply(a) * 0 + g * 2 * a")]
    if case == "nested":
        lines += ["class Outer(torch.autograd.Function):", "    @staticmethod", "    def forward(ctx, a):",
                  "        r = Sq.apply(a)", "        see('inner', [r.requires_grad, r.grad_fn is None])",
                  "        ctx.save_for_backward(a)", "        return r * 3", "    @staticmethod",
                  "    def backward(ctx, g):", "        a, = ctx.saved_tensors", "        return g * 6 * a",
                  "y = Outer.apply(" + g.pick("x", "Sq.apply(x)") + ")"]
    elif case == "nested_bw":
        lines.append("y = Sq.apply(Sq.apply(x))")
    else:
        lines.append("y = Sq.apply(x)" if g.chance(0.7) else "y = Sq.apply(x * 1)")
    lines.append("see('y', [y, type(y.grad_fn).__name__, nexts(y)])")
    lines.append("L = y.sum()")
    if case == "retain":
        lines.append("L.backward(retain_graph=" + g.pick("True", "False") + ")")
        lines.append("see('g1', x.grad)")
        lines.append("L.backward()")
        lines.append("see('g2', x.grad)")
    else:
        lines.append("(gx,) = torch.autograd.grad(L, x, create_graph=" + g.pick("True", "True", "False") + ")")
        lines.append("see('gx', [gx, gx.requires_grad, None if gx.grad_fn is None else type(gx.grad_fn).__name__])")
        lines.append(g.pick("see('gg', torch.autograd.grad(gx.sum(), x))", "(gx * gx).sum().backward()",
                            "see('gg', torch.autograd.grad(gx.sum(), x, allow_unused=True))"))
        lines.append("see('x.grad', x.grad)")
    return "\n".join(lines)


def gen_types(g):
    """Functions over integer, bool and complex inputs."""
    dt = g.pick("int64", "bool", "int32", "complex64", "complex128")
    shape = g.pick((2, 3), (3,))
    grad = dt.startswith("complex") and g.chance(0.8)
    w_dt = "complex128" if dt == "complex128" else g.pick("float32", "float64", "complex64")
    lines = [f"a0 = {g.leaf(shape, dt, grad=grad, kind='ties')}", f"w = {g.leaf(shape, w_dt, kind='halves')}"]
    out = g.pick("a.to(w.dtype) * w", "a * 2", "a.clone()", "a", "w * 2", "(a.to(w.dtype) * w, a * 1)")
    lines += ["class T(torch.autograd.Function):", "    @staticmethod", "    def forward(ctx, a, w):",
              "        ctx.save_for_backward(a, w)", f"        return {out}", "    @staticmethod",
              "    def backward(ctx, g, *rest):", "        a, w = ctx.saved_tensors",
              "        see('bw', [list(ctx.needs_input_grad), g])",
              "        return " + g.pick("None, g * a.to(g.dtype)", "g, g", "g * w, None", "None, g")]
    lines.append("r = T.apply(a0, w)")
    lines.append("r = r[0] if isinstance(r, tuple) else r")
    lines.append("see('r', [r, r.requires_grad, None if r.grad_fn is None else type(r.grad_fn).__name__])")
    lines.append("L = " + ("r.abs().sum()" if "complex" in lines[0] + lines[1] else "r.float().sum()"))
    lines.append("L.backward()")
    lines.append("see('w.grad', w.grad)")
    lines.append("see('a0.grad', a0.grad if a0.is_leaf else None)")
    return "\n".join(lines)


def gen_module_hooks(g):
    """Forward (pre-)hooks and full backward (pre-)hooks on a module, maybe removed, and global ones."""
    which = g.pick("linear", "seq", "pair", "mixed", "relu", "tanh", "sink")
    # Inputs whose products and sums are exact: the losses square sums.
    exact = g.pick("halves", "ties")
    lines = []
    if which == "linear":
        lines.append(f"m = linear(3, 2, {g.next_seed()})")
        inputs = [g.leaf((2, 3), "float32", grad=g.chance(0.8), kind=exact)]
    elif which == "seq":
        lines.append(f"m = nn.Sequential(linear(3, 3, {g.next_seed()}), nn.ReLU(), linear(3, 2, {g.next_seed()}))")
        inputs = [g.leaf((2, 3), "float32", grad=g.chance(0.8), kind=exact)]
    elif which in ("pair", "sink"):
        lines.append(f"m = {which.capitalize()}()")
        inputs = [g.leaf((2, 3), "float32", grad=g.chance(0.7), kind=exact) for _ in range(2)]
    elif which == "mixed":
        lines.append("m = Mixed()")
        inputs = [g.leaf((3,), "float64", grad=g.chance(0.8), kind=exact), g.pick("2.0", "0.5")]
    else:
        lines.append("m = " + ("nn.ReLU(" + g.pick("", "inplace=True") + ")" if which == "relu" else "nn.Tanh()"))
        inputs = [g.leaf((2, 3), "float32", grad=g.chance(0.8), kind=exact)]
    names = []
    for k, x in enumerate(inputs):
        if x.startswith("leaf"):
            lines.append(f"i{k} = {x}")
            names.append(f"i{k}")
        else:
            names.append(x)
    handles = []
    for k in range(g.rng.randint(1, 4)):
        kind = g.pick("none", "none", "scale", "single", "raise", "count", "shape")
        what = g.pick("pre", "fwd", "bw", "bw", "bwpre", "bwpre", "global_fwd", "global_pre")
        if what == "pre":
            kw = g.chance(0.3)
            lines.append(f"h{k} = m.register_forward_pre_hook(pre_hook('pre{k}', '{kind}')"
                         + (", with_kwargs=True" if kw else "") + ")")
        elif what == "fwd":
            opts = "".join(o for o in (", with_kwargs=True", ", always_call=True") if g.chance(0.3))
            lines.append(f"h{k} = m.register_forward_hook(fwd_hook('fwd{k}', '{kind}'){opts})")
        elif what == "bw":
            lines.append(f"h{k} = m.register_full_backward_hook(bw_hook('bw{k}', '{kind}'))")
        elif what == "bwpre":
            lines.append(f"h{k} = m.register_full_backward_pre_hook(bw_prehook('bwpre{k}', '{kind}'))")
        elif what == "global_fwd":
            lines.append(f"global_forward_hook('gfwd{k}', '{g.pick('none', 'scale')}')")
            continue
        else:
            lines.append(f"global_pre_hook('gpre{k}', '{g.pick('none', 'scale')}')")
            continue
        handles.append(f"h{k}")
    if handles and g.chance(0.3):
        lines.append(f"{g.pick(*handles)}.remove()")
    if which == "mixed" and g.chance(0.5):
        call = f"m({names[0]}, {names[1]}, b={names[0]} * 2)"
    elif which == "mixed" and g.chance(0.3):
        # A forward that raises: hooks registered with always_call still run.
        call = f"m({names[0]}, 'k')"
    else:
        call = f"m({', '.join(names)})"
    if which == "relu" and g.chance(0.5):
        call = f"m({names[0]} * 1)"
    lines.append(f"out = {call}")
    lines.append("outs = out if isinstance(out, tuple) else (out,)")
    lines.append("see('out', outs)")
    lines.append("see('names', [None if o.grad_fn is None else type(o.grad_fn).__name__ for o in outs])")
    if g.chance(0.25):
        lines.append(g.pick("outs[0].add_(1)", "outs[0].mul_(2)", "outs[-1].relu_()"))
    lines.append("L = " + " + ".join(g.pick("{}.sum()", "({} * {}).sum()").replace("{}", f"outs[{k}]")
                                     for k in range(2 if which == "pair" and g.chance(0.6) else 1)))
    lines.append("L.backward()")
    for n in names:
        if n.startswith("i"):
            lines.append(f"see('{n}.grad', {n}.grad)")
    if which in ("linear", "seq"):
        lines.append("see('params', [p.grad for p in m.parameters()])")
    if g.chance(0.3):
        if handles:
            lines.append("; ".join(f"{h}.remove()" for h in handles))
        lines.append(f"see('again', {call})")
    return "\n".join(lines)


GENERATORS = [(gen_function, 8), (gen_saved, 3), (gen_dirty, 3), (gen_higher, 3), (gen_types, 2),
              (gen_module_hooks, 6)]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER + RUN_ALL
