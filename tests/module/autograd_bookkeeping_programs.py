"""A seeded generator of small autograd programs off the common paths, and the
runner both sides execute them with: in-place writes into graph values, their
views (slices, transposes, flat views, unbind/split/chunk parts, diagonals,
views of views, detached views) and leaves, before and after another call
saved the value; hooks on tensors and nodes (returning nothing, a new
gradient, one of another shape or dtype; removed again), retain_grad and
post-accumulate hooks; gradient accumulation (a second backward, an existing
.grad of another layout, autograd.grad's allow_unused, materialize_grads,
create_graph and grad_outputs); torch.autograd.functional; and grad modes
(no_grad, enable_grad, inference_mode, set_grad_enabled as a decorator).

A program is standalone source, one statement per line, over the runner's
helpers (selection_programs.LEAVES' `leaf` and `describe`): `state(tag, t)`
logs a tensor's version, grad_fn name, is_leaf, requires_grad and
retains_grad; `see(tag, v)` logs a value; `hook(name, kind)` makes a tensor
hook that logs the gradient it sees and returns None, twice the gradient, or
one of a wrong shape or dtype. The runner runs the statements (a line and
the indented lines after it) in order and stops at the first exception, which it logs as its type and first message line;
the program's answer is its log."""

from program_draws import Draws, draw_programs
from selection_programs import LEAVES

# The log runner: the helpers above, the names a program sees and run(program).
LOG_RUNNER = LEAVES + r'''
import torch.autograd.functional as AF

LOG = []

def node_name(t):
    return None if t.grad_fn is None else type(t.grad_fn).__name__

def version(t):
    """The version counter, or "unserved" where the member is a placeholder."""
    try:
        return t._version
    except NotImplementedError:
        return "unserved"

def state(tag, t):
    LOG.append(["state", tag, version(t), node_name(t), t.is_leaf, t.requires_grad, t.retains_grad])

def see(tag, v):
    LOG.append(["see", tag, None if v is None else describe(v)])

def hook(name, kind):
    def f(g):
        LOG.append(["hook", name, describe(g)])
        if kind == "double":
            return g * 2
        if kind == "shape":
            return torch.zeros(g.numel() + 1, dtype=g.dtype)
        if kind == "dtype":
            return g.to(torch.float64 if g.dtype != torch.float64 else torch.float32)
        return None
    return f

def node_hook(name):
    def f(grad_inputs, grad_outputs):
        LOG.append(["node_hook", name, [None if g is None else describe(g) for g in grad_inputs],
                    [None if g is None else describe(g) for g in grad_outputs]])
    return f

def node_prehook(name):
    def f(grad_outputs):
        LOG.append(["node_prehook", name, [None if g is None else describe(g) for g in grad_outputs]])
    return f

def post_hook(name):
    def f(p):
        LOG.append(["post", name, describe(p.grad)])
    return f

# The names a program sees (a runner built on this one may add its own), and
# what is undone after each program (a runner's global registrations).
NAMES = {"torch": torch, "AF": AF, "leaf": leaf, "state": state, "see": see, "hook": hook,
         "node_hook": node_hook, "node_prehook": node_prehook, "post_hook": post_hook}
CLEANUPS = []

def statements(program):
    """A program's statements: a line and the indented lines after it (a class
    or function block)."""
    out = []
    for line in program.splitlines():
        if line[:1] == " " and out:
            out[-1] += "\n" + line
        else:
            out.append(line)
    return out

def run(program):
    del LOG[:]
    ns = dict(NAMES)
    for statement in statements(program):
        try:
            exec(statement, ns)
        except Exception as e:
            LOG.append(refusal(e))
            break
    while CLEANUPS:
        CLEANUPS.pop()()
    return list(LOG)
'''

FLOATS = ["float32", "float32", "float64", "float64", "float16", "bfloat16", "complex64"]
SHAPES = [(2, 3), (2, 3), (3, 3), (4, 2), (1, 3), (3, 1), (2, 2, 2), (4,), (), (0, 3)]
KINDS = ["halves", "halves", "normal", "normal", "edge", "ties"]


class Gen(Draws):
    def leaf(self, shape, dtype, grad=True, kind=None):
        kind = kind or self.pick(*KINDS)
        if dtype.startswith("complex") and kind == "edge":
            kind = "halves"
        text = f"leaf({tuple(shape)!r}, {dtype!r}, {kind!r}, {self.next_seed()})"
        return text + (".requires_grad_()" if grad else "")

    def loss(self, names, dtype):
        """A real loss over the named tensors."""
        f = "{}.abs().sum()" if dtype.startswith("complex") else self.pick("{}.sum()", "({} * {}).sum()", "{}.sum()")
        return " + ".join(f.replace("{}", n) for n in names)


def views(shape):
    """View expressions of a tensor B of `shape`."""
    rank = len(shape)
    vs = ["B", "B.view(-1)", "B.reshape(-1)", "B.detach()", "B.view_as(B)", "B[...]"]
    if rank >= 1 and shape[0] > 0:
        vs += ["B[0]", "B[1:]", "B[::2]", "B.unbind(0)[-1]", "B.split(1)[0]", "B.chunk(2)[-1]", "B[:1]",
               "B.detach()[0]", "B.view(-1)[1:]"]
    if rank >= 2:
        vs += ["B.t()" if rank == 2 else "B.transpose(0, 1)", "B[:, 1:]", "B.transpose(0, 1)[0]",
               "B[1:].transpose(0, 1)", "B.split(1, 1)[-1]", "B.unbind(1)[0]", "B.transpose(0, 1)[::2]"]
    return vs


WRITES = {
    "add": "{v}.add_(1.5)",
    "mul": "{v}.mul_(2)",
    "mul_leaf": "{v}.mul_(w)",
    "copy": "{v}.copy_(c)",
    "copy_leaf": "{v}.copy_(w)",
    "zero": "{v}.zero_()",
    "index": "{v}[0] = 3.0",
    "index_leaf": "{v}[...] = w",
    "masked": "{v}.masked_fill_({v}.real > 0, 0.5)",
    "clamp": "{v}.clamp_(-0.5, 0.5)",
    "out": "torch.add(c, c, out={v})",
    "out_grad": "torch.mul(w, 2, out={v})",
    "sigmoid": "{v}.sigmoid_()",
    "exp": "{v}.exp_()",
}

SAVERS = ["{s} * {s}", "{s}.exp()", "{s}.sigmoid()", "{s}.pow(2)", "{s}.softmax(-1)", "{s} * 3", "{s}.tanh()",
          "{s}.sum()", "{s} @ {s}.transpose(-1, -2)", "{s}.sin()", "{s}.clone()"]


def gen_inplace(g):
    """A write into a graph value, a view of it, or a leaf, maybe after a call saved it; then a backward."""
    dt, shape = g.pick(*FLOATS), g.pick(*SHAPES)
    lines = [f"x = {g.leaf(shape, dt)}"]
    base = g.pick("x", "y", "y", "y", "y")
    if base == "y":
        lines.append("y = " + g.pick("x * 2", "x.exp()", "x + 0", "x.clone()", "x.sigmoid()", "x.tanh()", "x[...]",
                                     "x.view(-1).view_as(x)"))
    v = g.pick(*views(shape)).replace("B", base)
    lines.append(f"v = {v}")
    write = g.pick(*WRITES)
    form = WRITES[write]
    if "(w" in form or "= w" in form:
        lines.append(f"w = {g.leaf((), dt)}")
    if "(c" in form:
        lines.append(f"c = {g.leaf((), dt, grad=False)}")
    retained = None
    if g.chance(0.3):
        retained = g.pick("v", base)
        lines.append(f"{retained}.retain_grad()")
    terms = [base, "v"]
    saved = None
    if g.chance(0.6):
        saved = g.pick("v", base, "x")
        lines.append("s = " + g.pick(*SAVERS).replace("{s}", saved))
        terms.append("s")
    for t in dict.fromkeys(("x", base, "v") if g.chance(0.5) else ("v",)):
        lines.append(f"state({t!r}, {t})")
    lines.append(form.replace("{v}", "v"))
    if g.chance(0.25):
        lines.append(g.pick("v.mul_(3)", f"{base}.add_(1)", "v.zero_()"))
    if g.chance(0.3):
        lines.append("s2 = " + g.pick(*SAVERS).replace("{s}", g.pick("v", base)))
        terms.append("s2")
    for t in dict.fromkeys(("x", base, "v") + (("s",) if saved else ())):
        lines.append(f"state({t!r}, {t})")
    terms = list(dict.fromkeys(terms))
    lines.append("L = " + g.loss(g.rng.sample(terms, g.rng.randint(1, len(terms))), dt))
    has_w = any(l.startswith("w = ") for l in lines)
    if g.chance(0.3):
        lines.append(f"see('grads', torch.autograd.grad(L, {'[x, w]' if has_w else '[x]'}, allow_unused=True))")
    else:
        lines.append("L.backward()")
        lines.append("see('x.grad', x.grad)")
        if has_w:
            lines.append("see('w.grad', w.grad)")
        if retained:
            lines.append(f"see('retained', {retained}.grad)")
    lines.append("state('x', x)")
    return "\n".join(lines)


def gen_hooks(g):
    """Hooks on a leaf, a graph value and its views, retain_grad, post-accumulate and node hooks, some removed."""
    dt, shape = g.pick(*FLOATS[:-1]), g.pick((2, 3), (3,), (2, 2), (1, 3), ())
    lines = [f"x = {g.leaf(shape, dt)}", "y = x * " + g.pick("2", "x", "x.exp()")]
    view = g.pick("y", "y.view(-1)", "y[0]" if shape and shape[0] else "y", "y.t()" if len(shape) == 2 else "y")
    lines.append(f"v = {view}")
    handles = []
    for k in range(g.rng.randint(1, 4)):
        target = g.pick("x", "y", "v", "x", "y")
        what = g.pick("hook", "hook", "hook", "retain", "post", "node", "prehook", "leafwrite")
        kind = g.pick("none", "none", "double", "shape", "dtype")
        if what == "hook":
            lines.append(f"h{k} = {target}.register_hook(hook('{target}{k}', '{kind}'))")
            handles.append(f"h{k}")
        elif what == "retain":
            lines.append(f"{target}.retain_grad()")
        elif what == "post":
            lines.append(f"h{k} = {target}.register_post_accumulate_grad_hook(post_hook('{target}{k}'))")
            handles.append(f"h{k}")
        elif what == "node":
            lines.append(f"h{k} = {target}.grad_fn.register_hook(node_hook('{target}{k}'))")
            handles.append(f"h{k}")
        elif what == "prehook":
            lines.append(f"h{k} = {target}.grad_fn.register_prehook(node_prehook('{target}{k}'))")
            handles.append(f"h{k}")
        else:
            lines.append(g.pick("y.mul_(2)", "v.add_(1)", "x.add_(1)"))
            lines.append("state('v', v)")
    if handles and g.chance(0.4):
        lines.append(f"{g.pick(*handles)}.remove()")
    if g.chance(0.3):
        lines.append(f"x.grad = {g.pick('torch.ones_like(x)', 'torch.zeros_like(x).t()' if len(shape) == 2 else 'None')}")
    lines.append("L = " + g.loss([g.pick("y", "v", "y.exp()")], dt))
    lines.append(g.pick("L.backward()", "L.backward(retain_graph=True)", "L.backward(inputs=[x])"))
    if "retain_graph" in lines[-1] and g.chance(0.6):
        lines.append("L.backward()")
    for t in ("x", "y", "v"):
        lines.append(f"see('{t}.grad', {t}.grad)")
    lines.append("state('y', y)")
    return "\n".join(lines)


def gen_accumulate(g):
    """A second backward, an existing .grad of another layout, and autograd.grad's options."""
    dt, shape = g.pick(*FLOATS), g.pick((2, 3), (3, 2), (2, 2), (4,), (), (0, 2))
    lines = [f"x = {g.leaf(shape, dt)}", f"z = {g.leaf(shape, dt)}"]
    f = g.pick("(x * x).sum()", "x.exp().sum()", "(x.sin() * 3).sum()", "(x * 2).sum()", "x.sum()",
               "(x @ x.transpose(-1, -2)).sum()" if len(shape) == 2 else "(x * x * x).sum()")
    if dt.startswith("complex"):
        f = f.replace(".sum()", ".abs().sum()")
    lines.append(f"L = {f}")
    pick = g.pick("twice", "existing", "grad_opts", "second", "outputs", "views", "existing")
    if pick == "twice":
        lines += ["L.backward(retain_graph=True)", "see('g1', x.grad)", g.pick("L.backward()", "L.backward()",
                  "L.backward(retain_graph=True)", "(L * 2).backward()"), "see('g2', x.grad)"]
        if g.chance(0.3):
            lines.append("L.backward()")
    elif pick == "existing":
        if len(shape) == 2:
            t = f"({shape[1]}, {shape[0]})"
            grad = g.pick(f"torch.ones{t}.t()", "torch.ones_like(x)", f"torch.ones{t}.t().contiguous()",
                          f"torch.full({shape!r}, 2.0)", f"torch.ones({shape[0]}, {shape[1] * 2})[:, ::2]",
                          "torch.ones(1).expand_as(x)", f"torch.ones({shape!r}, dtype=torch.float16)",
                          "torch.ones(3, 7)")
        else:
            grad = g.pick("torch.ones_like(x)", "torch.ones(7)", "torch.ones_like(x, dtype=torch.float64)")
        if "dtype" not in grad:
            grad += ".to(x.dtype)"
        lines.append(f"x.grad = {grad}")
        lines.append("see('before', x.grad)")
        lines.append("L.backward()")
        lines.append("see('after', x.grad)")
    elif pick == "grad_opts":
        opt = g.pick("allow_unused=True", "allow_unused=True, materialize_grads=True", "", "materialize_grads=True",
                     "retain_graph=True")
        lines.append(f"see('grads', torch.autograd.grad(L, [x, z]{', ' + opt if opt else ''}))")
    elif pick == "second":
        lines.append("(gx,) = torch.autograd.grad(L, x, create_graph=True)")
        lines.append("state('gx', gx)")
        lines.append("see('gx', gx)")
        lines.append(g.pick("see('gg', torch.autograd.grad(" + ("gx.abs().sum()" if dt.startswith("complex") else "gx.sum()")
                            + ", x, allow_unused=True))", "(gx * gx).sum().backward()" if not dt.startswith("complex")
                            else "gx.abs().sum().backward()"))
        lines.append("see('x.grad', x.grad)")
    elif pick == "outputs":
        lines.append("y = x * 3")
        go = g.pick("torch.ones_like(y)", "torch.ones_like(y, dtype=torch.float64)", "torch.ones(5)",
                    "torch.ones_like(y, dtype=torch.float16)", "None", "torch.tensor(2.0)",
                    "torch.ones_like(y).t()" if len(shape) == 2 else "torch.ones_like(y)[...]",
                    "torch.ones_like(y, dtype=torch.int64)")
        lines.append(f"see('g', torch.autograd.grad(y, x, {go}))")
    else:
        v = g.pick("x[0]" if shape and shape[0] else "x", "x.view(-1)", "x.t()" if len(shape) == 2 else "x.detach()")
        lines.append(f"v = {v}")
        lines.append("state('v', v)")
        lines.append("see('g', torch.autograd.grad(" + g.pick("L", "(v * 2).sum()", "(v * v).sum() + L") + ", "
                     + g.pick("[v]", "[x, v]", "v") + ", allow_unused=" + g.pick("True", "False") + "))")
    return "\n".join(lines)


FUNCS = {
    "exp2": ("lambda a: a.exp() * 2", 1),
    "sinsum": ("lambda a: a.sin().sum()", 1),
    "square": ("lambda a: (a * a).sum()", 1),
    "cube": ("lambda a: (a * a * a).sum()", 1),
    "tanh_mm": ("lambda a: (a @ a.t()).tanh() if a.dim() == 2 else a.tanh()", 1),
    "pair": ("lambda a, b: a * b.exp()", 2),
    "pair_sum": ("lambda a, b: (a * b).sum() + a.sum()", 2),
    "softmax": ("lambda a: a.softmax(-1)", 1),
    "const": ("lambda a: torch.ones(3)", 1),
    "detach": ("lambda a: a.detach() * 2", 1),
    "two_out": ("lambda a: (a * 2, a.exp())", 1),
}


def gen_functional(g):
    """torch.autograd.functional's jacobian, hessian, vjp, jvp, hvp and vhp."""
    dt, shape = g.pick("float32", "float64", "float64", "float32"), g.pick((3,), (2, 2), (2,), (), (1, 3))
    name = g.pick(*FUNCS)
    body, n = FUNCS[name]
    lines = [f"f = {body}"]
    args = []
    for k in range(n):
        lines.append(f"a{k} = {g.leaf(shape, dt, grad=g.chance(0.2), kind=g.pick('halves', 'normal'))}")
        args.append(f"a{k}")
    inputs = args[0] if n == 1 and g.chance(0.6) else "(" + ", ".join(args) + ",)"
    which = g.pick("jacobian", "hessian", "vjp", "jvp", "hvp", "vhp", "jacobian", "vjp")
    opts = []
    if g.chance(0.3):
        opts.append("create_graph=True")
    if g.chance(0.3):
        opts.append("strict=True")
    if which in ("jacobian", "hessian") and g.chance(0.25):
        opts.append(g.pick("vectorize=True", "vectorize=False", "vectorize=True, strategy='forward-mode'"))
    vec = f"torch.ones({shape!r}, dtype=torch.{dt})"
    if which in ("vjp", "jvp", "hvp", "vhp"):
        if which == "vjp":
            lines.append(f"out = f({', '.join(args)})")
            lines.append("v = None if not isinstance(out, torch.Tensor) else torch.ones_like(out)")
            vec_arg = g.pick("v", "v", "None")
        else:
            vec_arg = vec if inputs == args[0] else "(" + ", ".join([vec] * n) + ",)"
            vec_arg = g.pick(vec_arg, vec_arg, "None", "torch.ones(5)")
        lines.append(f"r = AF.{which}(f, {inputs}, {vec_arg}{''.join(', ' + o for o in opts)})")
    else:
        lines.append(f"r = AF.{which}(f, {inputs}{''.join(', ' + o for o in opts)})")
    lines.append("see('r', r)")
    if "create_graph" in "".join(opts) and g.chance(0.5):
        lines.append("see('rg', [t.requires_grad for t in (r if isinstance(r, (tuple, list)) else [r]) "
                     "if isinstance(t, torch.Tensor)])")
    return "\n".join(lines)


def gen_modes(g):
    """Grad modes and inference tensors in autograd."""
    dt, shape = g.pick("float32", "float64", "bfloat16"), g.pick((2, 3), (3,), ())
    lines = [f"x = {g.leaf(shape, dt)}"]
    case = g.pick("inference_in_graph", "inference_write", "nested", "decorator", "no_grad_view", "inference_view")
    if case == "inference_in_graph":
        lines += ["with torch.inference_mode(): t = x.detach() * 2", "see('inf', [t.is_inference(), t.requires_grad])",
                  "y = " + g.pick("x * t", "x + t", "t.exp() * x", "torch.cat([x, t])" if shape else "x * t",
                                  "t * 3", "t.requires_grad_()"),
                  "state('y', y)", "y.sum().backward()", "see('x.grad', x.grad)"]
    elif case == "inference_write":
        lines += ["with torch.inference_mode(): t = torch.ones_like(x)",
                  g.pick("t.add_(1)", "t.mul_(x)", "t.copy_(x)", "t.zero_()", "t.requires_grad_()"),
                  "see('t', t)", "state('t', t)"]
    elif case == "nested":
        outer, inner = g.pick("torch.no_grad()", "torch.enable_grad()", "torch.inference_mode()",
                              "torch.inference_mode(False)", "torch.set_grad_enabled(False)"), \
            g.pick("torch.no_grad()", "torch.enable_grad()", "torch.inference_mode()", "torch.set_grad_enabled(True)")
        lines += [f"exec('with {outer}:\\n    with {inner}:\\n        y = x * 2\\n        z = y.exp()')",
                  "state('y', y)", "state('z', z)", "see('inf', [y.is_inference(), z.is_inference()])",
                  "see('mode', [torch.is_grad_enabled(), torch.is_inference_mode_enabled()])"]
        if g.chance(0.5):
            lines += ["z.sum().backward()", "see('x.grad', x.grad)"]
    elif case == "decorator":
        flag = g.pick("False", "True")
        lines += [f"f = torch.set_grad_enabled({flag})(lambda a: a * 2)", "y = f(x)", "state('y', y)",
                  f"g = torch.no_grad()(lambda a: a * 3)", "z = g(x)", "state('z', z)",
                  "see('mode', torch.is_grad_enabled())"]
    elif case == "no_grad_view":
        lines += ["y = x * 2", "with torch.no_grad(): v = " + g.pick("y[...]", "y.view(-1)", "y.detach()", "x[...]"),
                  "state('v', v)", g.pick("v.add_(1)", "v.mul_(2)", "v.zero_()"), "state('v', v)", "state('y', y)",
                  "y.sum().backward()", "see('x.grad', x.grad)"]
    else:
        lines += ["with torch.inference_mode(): t = x.detach() * 1",
                  "v = " + g.pick("t[...]", "t.view(-1)", "t.clone()", "t.detach()"),
                  "see('inf', [v.is_inference(), v.requires_grad])",
                  g.pick("v.add_(1)", "v.requires_grad_()", "(v * x.view_as(v)).sum().backward()"),
                  "see('x.grad', x.grad)"]
    return "\n".join(lines)


GENERATORS = [(gen_inplace, 10), (gen_hooks, 5), (gen_accumulate, 5), (gen_functional, 2), (gen_modes, 3)]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + LOG_RUNNER + RUN_ALL


# The runner's last line: every program's log, as one JSON line.
RUN_ALL = "print(json.dumps([run(p) for p in PROGRAMS]))\n"
