"""A seeded generator of programs that differentiate one graph more than
once, and the runner both sides execute them with.

A program builds a few values from two float64 leaves that require grad
(x0, x1, of shape [4, 3]) through calls whose nodes keep no values (views,
reshapes, broadcasts, sums, additions, joins, copies) and calls whose nodes
keep some (products, exp, indexing, where), then differentiates roots made
from them several times: with and without retain_graph, by backward() and by
autograd.grad(), the same root twice or a fresh root over the same values,
with forwards the program does not use in between. Each step's answer (the
gradients, None kept None, or the exception's type) and the leaves' .grad
after it are logged; the log must be upstream's."""
import random

from program_draws import draw_class_programs

RUNNER = r'''
import json
import torch

def run(src):
    env = {"torch": torch}
    exec(src, env)
    log = []
    g = torch.Generator().manual_seed(11)
    L = [(torch.rand(4, 3, generator=g, dtype=torch.float64) - 0.5).requires_grad_() for _ in range(2)]

    def flat(t):
        return None if t is None else [float(v) for v in t.detach().reshape(-1).tolist()]

    def step(f):
        try:
            r = f()
            log.append(["ok", None if r is None else [flat(t) for t in r]])
        except Exception as e:
            log.append(["exc", type(e).__name__])
        log.append(["grad", [flat(t.grad) for t in L]])

    try:
        env["program"](L, step)
    except Exception as e:
        log.append(["exc", type(e).__name__])
    return log

print(json.dumps([run(p) for p in PROGRAMS]))
'''

# Calls whose nodes keep no values, over operands a and b ([4, 3] float64
# values of the graph); each gives a float64 value of the graph.
KEEP_NONE = (
    "{a}[1:]", "{a}[:, 1]", "{a}.view(12)", "{a}.reshape(3, 4)", "{a}.t()", "{a}.transpose(0, 1)",
    "{a}.permute(1, 0)", "{a}.unsqueeze(0)", "{a}.unsqueeze(1).squeeze(1)", "{a}.expand(2, 4, 3)",
    "torch.broadcast_tensors({a}, torch.zeros(2, 1, 3, dtype=torch.float64))[0]",
    "torch.broadcast_tensors({a}[:1], {b})[0]", "{a} + {b}", "{a} - {b}", "{a} + 1", "-{a}", "{a}.sum(0)",
    "{a}.mean(1)", "{a}.sum()", "torch.cat([{a}, {b}])", "torch.stack([{a}, {b}])", "{a}.clone()",
    "{a}.float().double()", "{a}.select(0, 1)", "{a}.split(2)[1]", "{a}.unbind(1)[0]", "{a}.chunk(2)[0]",
    "{a}.flip(0)", "{a}.flatten()", "{a}.contiguous()", "{a}[None]", "torch.nn.functional.pad({a}, (1, 1))",
    "1 - {a}", "{a}.expand_as(torch.zeros(4, 3))", "{a}.view(2, 2, 3)", "{a}.unflatten(1, (3, 1))",
)
# Calls whose nodes keep values (operands, results or indices).
KEEP_SOME = (
    "{a} * 2", "{a}.exp()", "{a} * {b}", "{a}[torch.tensor([0, 2])]", "torch.where({a} > 0, {a}, {b})",
    "{a}.pow(2)", "{a} / 2", "{a}.tanh()", "{a}.relu()", "{a}.mul(torch.tensor(2.))", "{a}.masked_fill({a} > 0, 0.)",
)
# Roots made from a value: a scalar of it, through a call of either kind.
ROOTS = ("({v} * 2).sum()", "{v}.sum()", "{v}.exp().sum()", "({v} + 1).mean()", "({v} * {v}).sum()")


class Program:
    def __init__(self, rng):
        self.rng = rng
        self.lines = []
        self.values = ["x0", "x1"]
        self.count = 0

    def fresh(self, prefix="v"):
        self.count += 1
        return f"{prefix}{self.count}"

    def shaped(self):
        """A value of shape [4, 3]: a leaf, or one made by a call that keeps that shape."""
        return self.rng.choice(self.values)

    def make(self):
        r = self.rng
        calls = KEEP_NONE if r.random() < 0.75 else KEEP_SOME
        text = r.choice(calls).format(a=self.shaped(), b=self.shaped())
        v = self.fresh()
        self.lines.append(f"{v} = {text}")
        if r.random() < 0.3:
            # One more call that keeps the [4, 3] shape, so later calls may read it.
            w = self.fresh()
            self.lines.append(f"{w} = " + r.choice(("{a} + {b}", "{a} - {b}", "-{a}", "{a}.clone()", "{a} * 3",
                                                     "{a}.flip(1)", "{a}.exp()")).format(a=self.shaped(),
                                                                                         b=self.shaped()))
            self.values.append(w)
        return v

    def differentiate(self, made):
        r = self.rng
        v = r.choice(made)
        root_text = r.choice(ROOTS).format(v=v)
        retain = r.random() < 0.35
        form = r.choice(("backward", "grad", "grad", "same_root"))
        if form == "backward":
            self.lines.append(f"step(lambda: {root_text}.backward(retain_graph={retain}))")
        elif form == "grad":
            self.lines.append(f"step(lambda: torch.autograd.grad({root_text}, [x0, x1], allow_unused=True, "
                              f"retain_graph={retain}))")
        else:
            root = self.fresh("r")
            self.lines.append(f"{root} = {root_text}")
            self.lines.append(f"step(lambda: {root}.backward(retain_graph={retain}))")
            self.lines.append(f"step(lambda: torch.autograd.grad({root}, [x0, x1], allow_unused=True))")
        if r.random() < 0.4:
            # A forward the program does not use.
            self.lines.append(f"{self.fresh('y')} = " + r.choice(("{a} * 2", "{a}.exp()", "{a} + 1", "{a}[1:]")).format(
                a=r.choice(made)))

    def text(self):
        made = [self.make() for _ in range(self.rng.randint(1, 3))]
        for _ in range(self.rng.randint(2, 4)):
            self.differentiate(made)
        body = "\n".join("    " + line for line in self.lines)
        return "def program(L, step):\n    x0, x1 = L\n" + body + "\n"


def programs(seed, count):
    return draw_class_programs(Program, seed, count)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
