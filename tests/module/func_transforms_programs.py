"""A seeded generator of programs over torch.func's transforms, tensor
subclasses and autocast, used as a user would: vmap with in_dims and
out_dims (ints, None, negative, nested tuples and dicts), nested vmaps,
chunk_size, the randomness modes, batches of size 0 and 1, functions that
compute on the batched tensor or on a captured one (reading it, writing into
it), functions that return tuples, dicts or numbers; grad, grad_and_value,
vjp, jvp, jacrev, jacfwd and hessian (argnums, has_aux, nested, .item()
inside); functional_call with replaced, tied, missing and surplus names;
torch.Tensor subclasses with and without __torch_function__ (their results'
types through operators, DisableTorchFunctionSubclass, _make_subclass,
as_subclass, a subclass of nn.Parameter, has_torch_function); and
torch.autocast around linear, matmul, conv, softmax, sum, layer_norm and
mixed additions, nested with enabled=False, and what is_autocast_enabled and
get_autocast_dtype answer inside. And the runner both sides execute them with.

A program is standalone source text over the runner's `leaf`
(selection_programs.LEAVES) that binds `out`. Each program starts from
torch.manual_seed of its own seed; the runner reports [`out` described,
the type names of the tensors in it] or the exception's type and first
message line, and the default generator's next draw afterwards. A program
whose first line is "# exact" is compared bit for bit; the others within a
tolerance of their dtype."""

from program_draws import Draws, draw_programs
from selection_programs import LEAVES

# The runner's start, which torch_function_programs' runner shares: the
# leaves, the imports and the tensor subclasses.
SUBCLASS_HEAD = LEAVES + r'''
import torch.nn as nn
import torch.nn.functional as F
torch.set_num_threads(1)


class Plain(torch.Tensor):
    pass


class Traced(torch.Tensor):
    """A subclass that sees every call through it, and keeps upstream's conversion of results."""
    seen = []

    @classmethod
    def __torch_function__(cls, func, types, args=(), kwargs=None):
        cls.seen.append(getattr(func, "__name__", type(func).__name__))
        return super().__torch_function__(func, types, args, kwargs or {})


class Param(nn.Parameter):
    pass


def kinds(r):
    """The type names of the tensors in a result, in order."""
    if isinstance(r, torch.Tensor):
        return [type(r).__name__]
    if isinstance(r, (tuple, list)):
        return [k for x in r for k in kinds(x)]
    if isinstance(r, dict):
        return [k for x in r.values() for k in kinds(x)]
    return []
'''

RUNNER = SUBCLASS_HEAD + r'''
from torch.func import vmap, grad, grad_and_value, vjp, jvp, jacrev, jacfwd, hessian, functional_call

def tell(r):
    """nested(), a dtype by its name and any other value by its type's name."""
    return nested(r, lambda x: str(x) if isinstance(x, torch.dtype) else type(x).__name__)



def run(program):
    ns = {"torch": torch, "nn": nn, "F": F, "leaf": leaf, "vmap": vmap, "grad": grad,
          "grad_and_value": grad_and_value, "vjp": vjp, "jvp": jvp, "jacrev": jacrev, "jacfwd": jacfwd,
          "hessian": hessian, "functional_call": functional_call, "Plain": Plain, "Traced": Traced,
          "Param": Param, "math": math}
    torch.manual_seed(int(program.split("SEED = ")[1].split()[0]))
    Traced.seen = []
    try:
        exec(program, ns)
        head = [tell(ns["out"]), kinds(ns["out"])]
    except Exception as e:
        head = refusal(e, 200)
    return [head, torch.rand(2).tolist()]

print(json.dumps([run(p) for p in PROGRAMS]))
'''

FLOATS = ["float32", "float32", "float64", "float16", "bfloat16"]


class Gen(Draws):
    def leaf(self, shape, dtype=None, kind=None, layout="c"):
        dtype = dtype or self.pick(*FLOATS)
        if kind is None:
            kind = self.pick("normal", "normal", "halves", "edge") \
                if dtype not in ("bool", "uint8", "int8", "int16", "int32", "int64") else "count"
        return f"leaf({tuple(shape)!r}, {dtype!r}, {kind!r}, {self.next_seed()}, {layout!r})"

    def head(self, exact=False):
        return ("# exact\n" if exact else "") + f"SEED = {self.next_seed()}\n"


# Bodies of a function of one batched scalar `a` (and a second `b`, a captured `c`).
BODIES_ONE = ["torch.sin(a)", "a * 2 + 1", "a.exp()", "torch.where(a > 0, a, -a)", "a.clamp(-1, 1)",
              "a.abs().sqrt()", "a.to(torch.float64)", "torch.relu(a)", "a.sigmoid()", "a * c", "a + c.sum()",
              "torch.maximum(a, c[0])", "a.sum()", "a.mean()", "a.unsqueeze(0)", "torch.stack([a, a])",
              "torch.cat([a[None], a[None]])", "a.expand(3)", "a.clone().mul_(3)", "a.reshape(1)", "a.item()",
              "torch.rand(()) + a", "torch.randn(3) * a", "a.neg_()", "c.add_(a)", "c[0].copy_(a)",
              "a * torch.ones(2)", "(a > 0).float()", "torch.atan2(a, c[1])", "torch.dot(a[None], c[:1])"]
BODIES_TWO = ["a * b", "a - b", "torch.atan2(a, b)", "torch.where(a > b, a, b)", "a.add_(b)", "a ** 2 + b",
              "torch.hypot(a, b)", "(a, b)", "(a * b, a + b)", "{'s': a + b, 'd': a - b}", "(a, 3)"]


def vmap_program(g):
    """vmap over one or two inputs: batched scalars mostly, sometimes a batch of vectors."""
    n = g.pick(0, 1, 3, 4, 4)
    dt = g.pick("float32", "float32", "float64", "int64")
    two = g.chance(0.4)
    wide = g.chance(0.15)
    a_shape = (n, 2) if wide else (n,)
    src = g.head(exact=True) + f"a0 = {g.leaf(a_shape, dt)}\nc = {g.leaf((3,), dt)}\nc0 = c.clone()\n"
    if two:
        b_none = g.chance(0.3)
        b_shape = (n,) if not b_none else g.pick((), (n,))
        src += f"b0 = {g.leaf(b_shape, dt)}\n"
        body = g.pick(*BODIES_TWO)
        ins = g.pick("0", "(0, 0)", "(-1, 0)", "(0, None)" if b_none else "(0, 0)", "(None, 0)", "1")
        src += f"f = lambda a, b: {body}\n"
        call = f"vmap(f, in_dims={ins}" + "{tail})(a0, b0)"
    else:
        body = g.pick(*BODIES_ONE)
        form = g.pick("plain", "plain", "dict", "nested", "kw")
        if form == "dict":
            src += f"f = lambda d: (lambda a: {body})(d['x'] + d['y'])\n"
            y = g.pick("None", "0")
            call = "vmap(f, in_dims=({'x': 0, 'y': %s},){tail})({'x': a0, 'y': %s})" % (
                y, "a0" if y == "0" else "a0[:1].sum()")
        elif form == "nested":
            src += f"f = lambda a: {body}\n"
            call = "vmap(vmap(f{tail}), in_dims=" + g.pick("0", "1", "-1") + ")(a0[None].expand(2, *a0.shape).clone())"
        elif form == "kw":
            src += f"f = lambda a, s=2: ({body}) * s\n"
            call = "vmap(f{tail})(a0, s=" + g.pick("3", "0.5") + ")"
        else:
            src += f"f = lambda a: {body}\n"
            call = "vmap(f, in_dims=" + g.pick("0", "0", "-1", "(0,)", "None", "1") + "{tail})(a0)"
    tail = ""
    if g.chance(0.25):
        tail += ", out_dims=" + g.pick("0", "-1", "1", "(0, 0)", "(0, None)", "None")
    if g.chance(0.2):
        tail += ", chunk_size=" + g.pick("1", "2", "0", "None")
    if g.chance(0.25):
        tail += ", randomness=" + g.pick("'error'", "'different'", "'same'", "'wrong'")
    src += f"r = {call.replace('{tail}', tail)}\n"
    return src + "out = [r, a0, c, torch.equal(c, c0)]\n"


TRANSFORMS = [
    "grad(f)(x)", "grad(f, argnums=1)(x, y)", "grad(f, argnums=(0, 1))(x, y)", "grad_and_value(f)(x)",
    "grad(f, has_aux=True)(x)", "grad(grad(h))(x.sum())", "vjp(f, x)[1](torch.tensor(1.0))",
    "jvp(f, (x,), (torch.ones_like(x),))", "jacrev(torch.sin)(x)", "jacfwd(torch.sin)(x)",
    "hessian(f)(x)", "grad(lambda t: f(t).item())(x)", "vmap(grad(f))(x[None].expand(2, -1).clone())",
    "jacrev(f, argnums=1)(x, y)",
]


def transform_program(g):
    """grad, grad_and_value, vjp, jvp, jacrev, jacfwd and hessian of a small function."""
    dt = g.pick("float32", "float64")
    form = g.pick(*TRANSFORMS)
    two = "argnums" in form
    aux = "has_aux" in form
    body = g.pick("(t ** 2).sum()", "t.sin().sum()", "(t * t.exp()).sum()", "t.norm()")
    src = g.head() + f"x = {g.leaf((3,), dt)}\ny = {g.leaf((3,), dt)}\n"
    if two:
        src += "f = lambda t, u: (t * u).sum() + (u ** 2).sum()\n"
    elif aux:
        src += f"f = lambda t: ({body}, t.detach() * 2)\n"
    else:
        src += f"f = lambda t: {body}\n"
    src += "h = lambda s: s ** 3\n"
    return src + f"r = {form}\nout = [r, x]\n"


MODULES = ["nn.Linear(3, 2, dtype=torch.{dt})", "nn.Sequential(nn.Linear(3, 4, dtype=torch.{dt}), nn.Tanh(), "
           "nn.Linear(4, 2, dtype=torch.{dt}))", "nn.BatchNorm1d(3, dtype=torch.{dt})"]


def functional_call_program(g):
    """functional_call with replaced, tied, missing and surplus parameters and buffers."""
    dt = g.pick("float32", "float64")
    make = g.pick(*MODULES).format(dt=dt)
    # Finite inputs of moderate size: a product's sum of huge terms that cancel is rounded in an order of its own.
    src = g.head() + f"m = {make}\nx = {g.leaf((2, 3), dt, g.pick('normal', 'halves'))}\n"
    src += "names = [n for n, _ in m.named_parameters()] + [n for n, _ in m.named_buffers()]\n"
    form = g.pick("all", "some", "tuple", "surplus", "strict", "tied", "kwargs")
    pick = "{n: torch.full_like(dict(m.state_dict())[n], 0.25) for n in names[:%d]}"
    # Each form's call, drawn only when its form is.
    calls = {
        "all": lambda: f"functional_call(m, {pick % 99}, (x,))",
        "some": lambda: f"functional_call(m, {pick % 1}, x)",
        "tuple": lambda: f"functional_call(m, ({pick % 1}, "
                         "{names[-1]: torch.zeros_like(dict(m.state_dict())[names[-1]])}), (x,))",
        "surplus": lambda: f"functional_call(m, {{'surplus': torch.ones(2), **{pick % 1}}}, (x,), "
                           f"strict={g.pick('True', 'False')})",
        "strict": lambda: f"functional_call(m, {pick % 1}, (x,), strict=True)",
        "tied": lambda: f"functional_call(m, {pick % 1}, (x,), tie_weights={g.pick('True', 'False')})",
        "kwargs": lambda: f"functional_call(m, {pick % 2}, args=(), kwargs={{'input': x}})",
    }
    src += f"r = {calls[form]()}\n"
    return src + "out = [r, list(m.state_dict().values())]\n"


SUBCLASS_OPS = ["s + 1", "s * s", "torch.add(s, x)", "s.sum()", "s.view(-1)", "s[0]", "s.t()", "s.max(0)",
                "s.unbind()", "torch.cat([s, x])", "x + s", "s.clone()", "s.detach()", "s.float()", "F.relu(s)",
                "s.abs_()", "s.shape", "s.dtype", "torch.stack([s, s])", "s.split(1)", "s.data", "s.T @ x"]


def subclass_program(g):
    """A tensor subclass made by _make_subclass, its constructor, as_subclass or nn.Parameter's;
    the type of what operators return through it, with and without DisableTorchFunctionSubclass."""
    dt = g.pick("float32", "float64")
    cls = g.pick("Plain", "Traced", "Traced", "Param")
    make = g.pick("torch.Tensor._make_subclass({c}, x0)", "torch.Tensor._make_subclass({c}, x0, True)",
                  "{c}(x0)", "x0.as_subclass({c})", "{c}(x0.clone())")
    if cls == "Param":
        make = g.pick("Param(x0)", "Param(x0, requires_grad=False)", "nn.Parameter(x0)")
    op = g.pick(*SUBCLASS_OPS)
    # A sum and a product are rounded in an order of their own.
    src = g.head(exact=op not in ("s.sum()", "s.T @ x")) + \
        f"x0 = {g.leaf((2, 2), dt)}\nx = {g.leaf((2, 2), dt)}\ns = {make.format(c=cls)}\n"
    if g.chance(0.25):
        src += f"with torch._C.DisableTorchFunctionSubclass():\n    r = {op}\n"
    else:
        src += f"r = {op}\n"
    if op in ("s.shape", "s.dtype"):
        src += "r = [str(r)]\n"
    ask = g.pick("torch.overrides.has_torch_function((s,))", "torch.overrides.has_torch_function((x, s))",
                 "torch.overrides.has_torch_function((x,))", "s.requires_grad", "type(s).__name__",
                 "torch.overrides.is_tensor_like(s)")
    return src + f"out = [r, s, {ask}]\n"


AUTOCAST_OPS = ["F.linear(x, w)", "torch.mm(x, w.t())", "x @ w.t()", "torch.softmax(x, -1)", "x.sum()",
                "F.layer_norm(x, (3,))", "torch.mm(x, w.t()) + x[:, :2]", "F.conv1d(x[None], w[:1, None, :2])",
                "x + w[:2]", "torch.addmm(x[:, :2], x, w.t())", "F.linear(x, w).softmax(-1)", "torch.bmm(x[None], w.t()[None])",
                "torch.exp(x)", "x.half() + x"]


def autocast_program(g):
    """Operators inside torch.autocast('cpu') (on, off, nested), and what the state queries answer."""
    dt = g.pick("float32", "float32", "float64", "bfloat16")
    kind = g.pick("normal", "halves")
    src = g.head() + f"x = {g.leaf((2, 3), dt, kind)}\nw = {g.leaf((2, 3), g.pick(dt, 'float32'), kind)}\n"
    outer = g.pick("torch.autocast('cpu', dtype=torch.bfloat16)", "torch.autocast('cpu', dtype=torch.float16)",
                   "torch.autocast('cpu', enabled=False)", "torch.autocast('cpu', enabled=False, dtype=torch.float16)",
                   "torch.autocast('cpu', dtype=torch.float64)", "torch.amp.autocast('cpu', enabled=False)",
                   "torch.autocast('cpu', enabled=False, cache_enabled=False)")
    inner = g.pick(None, None, "torch.autocast('cpu', enabled=False)", "torch.autocast('cpu', dtype=torch.bfloat16)")
    op = g.pick(*AUTOCAST_OPS)
    state = "[torch.is_autocast_enabled('cpu'), torch.get_autocast_dtype('cpu'), torch.is_autocast_enabled()]"
    src += f"with {outer}:\n"
    if inner:
        src += f"    with {inner}:\n        r = {op}\n        s = {state}\n"
    else:
        src += f"    r = {op}\n    s = {state}\n"
    return src + f"out = [r, s, {state}]\n"


GENERATORS = [(vmap_program, 10), (transform_program, 3), (functional_call_program, 3), (subclass_program, 5),
              (autocast_program, 4)]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
