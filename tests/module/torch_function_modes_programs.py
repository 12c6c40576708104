"""A seeded generator of programs over torch-function modes
(torch.overrides.TorchFunctionMode) and plain tensors, used as a user would:
a mode that records every call it is handed (the function's name, the types
of the positional arguments and the keyword names) and calls it, two such
modes nested, a mode that answers every call itself, and one that declines
(NotImplemented); around operators from both sides and in place, indexing
and index assignment, Tensor methods, property reads and writes, torch
functions and torch.nn.functional calls, one to three of them in a row, with
DisableTorchFunction or DisableTorchFunctionSubclass inside the mode or
not. And the runner both sides execute them with.

A program is standalone source text over the runner's `leaf`
(selection_programs.LEAVES) that binds `out`: the results and the log the
modes wrote. The runner reports [`out` described, the type names of the
tensors in it] or the exception's type and first message line, and the
default generator's next draw afterwards."""

from func_transforms_programs import SUBCLASS_HEAD
from program_draws import draw_programs
from torch_function_programs import Gen

RUNNER = SUBCLASS_HEAD + r'''
from torch.overrides import TorchFunctionMode

LOG = []


def called(tag, func, args, kwargs):
    name = getattr(func, "__name__", type(func).__name__)
    return "{}:{}({};{})".format(tag, name, ",".join(type(a).__name__ for a in args), ",".join(sorted(kwargs or {})))


class Record(TorchFunctionMode):
    def __init__(self, tag="r"):
        super().__init__()
        self.tag = tag

    def __torch_function__(self, func, types, args=(), kwargs=None):
        LOG.append(called(self.tag, func, args, kwargs))
        return func(*args, **(kwargs or {}))


class Answer(TorchFunctionMode):
    def __torch_function__(self, func, types, args=(), kwargs=None):
        LOG.append(called("a", func, args, kwargs))
        return "answered " + getattr(func, "__name__", "?")


class Decline(TorchFunctionMode):
    def __torch_function__(self, func, types, args=(), kwargs=None):
        LOG.append(called("d", func, args, kwargs))
        return NotImplemented


def describe(r):
    return nested(r, lambda x: str(x) if isinstance(x, (torch.dtype, torch.Size, torch.device, str)) else type(x).__name__)


def run(program):
    ns = {"torch": torch, "nn": nn, "F": F, "leaf": leaf, "Record": Record, "Answer": Answer,
          "Decline": Decline, "LOG": LOG}
    torch.manual_seed(int(program.split("SEED = ")[1].split()[0]))
    del LOG[:]
    try:
        exec(program, ns)
        r = ns["out"]
        head = [describe(r), kinds(r), list(LOG)]
    except Exception as e:
        head = refusal(e, 200) + [LOG[:8]]
    return [head, torch.rand(2).tolist()]

print(json.dumps([run(p) for p in PROGRAMS]))
'''

# Statements over plain tensors `x` and `y` ([2, 3]) that bind `r`.
CALLS = [
    "r = x + y", "r = x + 1", "r = 2 * x", "r = x - y", "r = 1 - x", "r = x / 2", "r = 2 / x", "r = -x",
    "r = abs(x)", "r = x > 0", "r = x == y", "r = x ** 2", "r = x // 2", "r = x % 2", "r = x @ y.t()",
    "r = x.clone()\nr += 1", "r = x.clone()\nr *= y", "r = x[0]", "r = x[:, 1]", "r = x[x > 0]",
    "r = x.clone()\nr[0] = 1.5", "r = x.sum()", "r = x.add(y, alpha=2)", "r = x.exp().sum(0)", "r = x.view(-1)",
    "r = x.t()", "r = x.reshape(3, 2)", "r = x.max(0)", "r = x.softmax(0)", "r = x.clone().mul_(2)",
    "r = x.float()", "r = x[0, 0].item()", "r = float(x[0, 0])", "r = x.detach()", "r = x.unbind()",
    "r = x.size()", "r = x.size(1)", "r = x.dim()", "r = x.numel()", "r = x.stride()", "r = x.is_contiguous()",
    "r = x.tolist()", "r = list(x)", "r = x.clone()\nr.requires_grad = True", "r = x.clone()\nr.grad = y",
    "r = nn.Parameter(x)", "r = x.shape", "r = x.dtype", "r = x.requires_grad", "r = x.T", "r = x.device", "r = x.is_leaf",
    "r = torch.add(x, y)", "r = torch.mul(x, 2)", "r = torch.sin(x)", "r = torch.cat([x, y])",
    "r = torch.where(x > 0, x, y)", "r = torch.zeros(2)", "r = F.relu(x)", "r = F.linear(x, y)",
    "r = F.softmax(x, dim=0)", "r = torch._C._is_torch_function_mode_enabled()",
    "r = torch.ops.aten.add.Tensor(x, y)", "r = torch.ops.aten.add(x, y)", "r = torch.ops.aten.sum.default(x)",
    "r = torch.ops.aten.mul.Tensor(x, y=y)", "r = torch.ops.aten.view.default(x, [3, 2])",
    "with torch.no_grad():\n    r = x * 2", "torch.set_grad_enabled(False)\nr = x + 1\ntorch.set_grad_enabled(True)",
    "r = x.softmax(True)", "r = x.chunk(True)", "r = x.size(True)", "r = x.flatten(0, True)",
    "r = x.view(torch.tensor(3), -1)", "r = x.sum(torch.tensor(1))", "r = x.stride(torch.tensor(0))",
]
FUNCTIONS = [c for c in CALLS if c.startswith(("r = torch.", "r = F."))]
MODES = ["Record()", "Record()", "Record()", "Answer()", "Decline()", "nested"]
INSIDE = [None, None, None, None, "torch._C.DisableTorchFunction()", "torch._C.DisableTorchFunctionSubclass()"]


def indent(text, depth):
    return "".join("    " * depth + line + "\n" for line in text.splitlines())


def mode_program(g):
    """One to three calls on plain tensors under a torch-function mode (or two), with a Disable context inside."""
    dt = g.pick("float32", "float64")
    mode = g.pick(*MODES)
    # A mode that declines a Tensor method or property read sends upstream round
    # in a loop until the recursion limit: the declining mode meets functions only.
    calls = [g.pick(*(FUNCTIONS if mode == "Decline()" else CALLS)) for _ in range(g.pick(1, 1, 2, 3))]
    # A sum, a product and a sine are rounded in an order of their own.
    exact = not any(w in c for c in calls for w in ("sum", "@", "linear", "softmax", "sin"))
    src = (f"{'# exact' if exact else '# close'}\nSEED = {g.next_seed()}\n"
           f"x = {g.leaf((2, 3), dt)}\ny = {g.leaf((2, 3), dt)}\nrs = []\n")
    if mode == "nested":
        src += "with Record('outer'):\n    with Record('inner'):\n"
        depth = 2
    else:
        src += f"with {mode}:\n"
        depth = 1
    inside = g.pick(*INSIDE)
    if inside:
        src += indent(f"with {inside}:", depth)
        depth += 1
    for c in calls:
        src += indent(c + "\nrs.append(r)", depth)
    return src + "out = [rs, torch._C._is_torch_function_mode_enabled()]\n"


def programs(seed, count):
    return draw_programs(seed, count, [(mode_program, 1)], Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
