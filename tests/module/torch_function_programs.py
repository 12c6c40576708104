"""A seeded generator of programs over tensor subclasses' __torch_function__,
used as a user would: a subclass without an override of its own, one that
records every call and keeps upstream's conversion of results, one that
answers every call itself, one that declines every call (NotImplemented),
a subclass of the recording one, and a subclass of nn.Parameter; their
instances through torch functions (tensor lists, out=), Tensor methods
(in place too), operators from both sides, indexing, properties and
torch.nn.functional calls, mixed with plain tensors and with each other,
inside DisableTorchFunctionSubclass and DisableTorchFunction or not; and
what has_torch_function answers. And the runner both sides execute them
with.

A program is standalone source text over the runner's `leaf`
(selection_programs.LEAVES) that binds `out`. The runner reports [`out`
described, the type names of the tensors in it, the number of calls the
recording subclass (func_transforms_programs' Traced) saw] or the exception's type and first message line,
and the default generator's next draw afterwards."""

from func_transforms_programs import SUBCLASS_HEAD
from program_draws import Draws, draw_programs

RUNNER = SUBCLASS_HEAD + r'''


class Deeper(Traced):
    pass


class Answers(torch.Tensor):
    """Answers every call itself, with the names of the types it was handed."""

    @classmethod
    def __torch_function__(cls, func, types, args=(), kwargs=None):
        return "answered " + ",".join(sorted(t.__name__ for t in types))


class Declines(torch.Tensor):
    @classmethod
    def __torch_function__(cls, func, types, args=(), kwargs=None):
        return NotImplemented


def run(program):
    ns = {"torch": torch, "nn": nn, "F": F, "leaf": leaf, "Plain": Plain, "Traced": Traced, "Deeper": Deeper,
          "Answers": Answers, "Declines": Declines, "Param": Param}
    torch.manual_seed(int(program.split("SEED = ")[1].split()[0]))
    Traced.seen = []
    try:
        exec(program, ns)
        # The program's calls only: describing the result consults the override too.
        seen = len(Traced.seen)
        r = ns["out"]
        with torch._C.DisableTorchFunctionSubclass():
            head = [nested(r, lambda x: str(x) if isinstance(x, (torch.dtype, torch.Size)) else type(x).__name__),
                    kinds(r), seen]
    except Exception as e:
        head = refusal(e, 200)
    return [head, torch.rand(2).tolist()]

print(json.dumps([run(p) for p in PROGRAMS]))
'''

CLASSES = ["Plain", "Traced", "Traced", "Deeper", "Answers", "Declines", "Param"]
MAKERS = ["torch.Tensor._make_subclass({c}, x0)", "{c}(x0)", "{c}(x0.clone())", "x0.as_subclass({c})"]
# Calls through `s` (the subclass instance), `x` (a plain tensor), `o` (a plain out= tensor) and `u` (a
# second subclass instance, of another class).
CALLS = [
    "torch.add(s, x)", "torch.add(x, s)", "torch.mul(s, 2)", "torch.cat([x, s])", "torch.stack([s, u])",
    "torch.where(x > 0, s, x)", "torch.add(x, s, out=o)", "torch.sin(s)", "torch.cat([s, u])", "torch.add(s, u)",
    "s.add(x)", "x.add(s)", "s.sum()", "s.view(-1)", "s.t()", "s.max(0)", "s.unbind()", "s.clone()", "s.float()",
    "s.abs_()", "s.mul_(2)", "x.add_(s)", "s.reshape(4)", "s.split(1)", "s.softmax(0)", "s.exp().sum(0)",
    "s + x", "x + s", "s * s", "s - 1", "1 - s", "s @ x", "-s", "s > 0", "s == x", "s / u", "u * s",
    "s[0]", "s[:, 1]", "s[s > 0]", "x[s > 0]", "s[0, 0].item()",
    "F.relu(s)", "F.linear(s, x)", "F.softmax(s, dim=0)", "F.gelu(u)",
    "s.T", "s.data", "s.shape", "s.dtype", "s.mT", "len(s)", "s.requires_grad",
    "torch.overrides.has_torch_function((s,))", "torch.overrides.has_torch_function((x, u))",
    "torch.overrides.has_torch_function_unary(s)", "torch.overrides.has_torch_function_variadic(x, s)",
    "torch._C._is_torch_function_enabled()", "torch.overrides.is_tensor_like(s)",
]
CONTEXTS = [None, None, None, "torch._C.DisableTorchFunctionSubclass()", "torch._C.DisableTorchFunction()"]


class Gen(Draws):
    def leaf(self, shape, dtype):
        return f"leaf({tuple(shape)!r}, {dtype!r}, 'normal', {self.next_seed()}, 'c')"


def subclass_call_program(g):
    """One call through a subclass instance, beside plain tensors and an instance of a second class."""
    dt = g.pick("float32", "float64")
    cls, other = g.pick(*CLASSES), g.pick(*CLASSES)
    make = g.pick(*MAKERS) if cls != "Param" else g.pick("Param(x0)", "Param(x0, requires_grad=False)")
    second = g.pick(*MAKERS) if other != "Param" else "Param(x1, requires_grad=False)"
    call = g.pick(*CALLS)
    # A sum and a product are rounded in an order of their own.
    exact = not any(w in call for w in ("sum", "@", "linear", "softmax", "gelu"))
    src = (f"{'# exact' if exact else '# close'}\nSEED = {g.next_seed()}\n"
           f"x0 = {g.leaf((2, 2), dt)}\nx1 = {g.leaf((2, 2), dt)}\nx = {g.leaf((2, 2), dt)}\no = torch.empty(2, 2, dtype=x.dtype)\n"
           f"s = {make.format(c=cls)}\nu = {second.format(c=other).replace('x0', 'x1')}\n")
    if call in ("s.abs_()", "s.mul_(2)") and cls == "Param" and "requires_grad=False" not in make:
        call = "s.detach().abs_()"
    context = g.pick(*CONTEXTS)
    if context:
        src += f"with {context}:\n    r = {call}\n    inside = torch._C._is_torch_function_enabled()\n"
    else:
        src += f"r = {call}\ninside = None\n"
    if call in ("s.shape", "s.dtype"):
        src += "r = str(r)\n"
    return src + "out = [r, s, u, inside, torch._C._is_torch_function_enabled()]\n"


GENERATORS = [(subclass_call_program, 1)]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
