"""A seeded generator of small programs about how long the results of
recorded calls live, and the runner both sides execute them with.

A program computes from two float64 leaves that require grad (x0, x1, of
shape [4, 3]) and one plain tensor (w0): plain operators, operators that save
their operands or their results, views of results, in-place writes into
results, several results at once (split, unbind, max with indices), results
made under no_grad or detached, grad_fn objects the program keeps,
retain_grad, hooks on the leaves. Every value it makes is watched through a weak reference
(`watch`), and some are dropped again (`del`). The program then logs which
watched values are still alive after a collection, runs a backward from a
value it kept (with or without retain_graph, sometimes twice), and logs the
leaves' gradients and the watched values again. The answer is the log, or
the log up to the first exception and that exception's type."""
import random

from program_draws import draw_class_programs, values_close

RUNNER = r'''
import gc, json, weakref
import torch

def run(src):
    env = {"torch": torch}
    exec(src, env)
    log = []
    watched = {}

    def watch(name, t):
        watched[name] = weakref.ref(t)

    def alive():
        gc.collect(0)
        log.append(["alive", sorted(k for k, r in watched.items() if r() is not None)])

    def grads(*leaves):
        log.append(["grads", [None if t.grad is None else [float(v) for v in t.grad.reshape(-1).tolist()]
                              for t in leaves]])

    g = torch.Generator().manual_seed(7)
    L = [(torch.rand(4, 3, generator=g, dtype=torch.float64) - 0.5).requires_grad_() for _ in range(2)]
    W = [torch.rand(4, 3, generator=g, dtype=torch.float64) + 0.5]
    try:
        env["program"](L, W, watch, alive, grads)
    except Exception as e:
        log.append(["exc", type(e).__name__])
    watched.clear()
    return log

print(json.dumps([run(p) for p in PROGRAMS]))
'''

# Each maker: (name, arity, text of the call over operand names a, b, whether
# its rule reads a result of its own). Shapes stay [4, 3] unless noted.
UNARY = ("{a} * 2", "{a}.exp()", "{a}.sin()", "{a} + 1", "{a}.tanh()", "{a}.relu()", "-{a}", "{a}.sigmoid()",
         "{a}.clone()", "{a} * {a}", "{a}.pow(2)", "{a} / 3", "{a}.abs()")
BINARY = ("{a} + {b}", "{a} * {b}", "{a} - {b}", "{a} / ({b}.abs() + 1)", "torch.maximum({a}, {b})",
          "torch.addcmul({a}, {a}, {b})")
MIXED = ("{a} * w0", "{a} + w0", "torch.mm({a}, w0.t())[:, :3]", "{a} @ w0.t() @ w0")
VIEWS = ("{a}[1:]", "{a}.t().t()", "{a}[0:4]", "{a}.view(4, 3)", "{a}.transpose(0, 1).transpose(0, 1)",
         "{a}.unsqueeze(0).squeeze(0)", "{a}.expand(4, 3)", "{a}[:, :]")
FORMS = {"unary": UNARY, "binary": BINARY, "mixed": MIXED, "view": VIEWS}
# Two lines each: keep the grad_fn object; a hook on a leaf the value is
# computed from (it holds nothing of the value); retain_grad.
PAIRS = {
    "grad_fn": ("{v} = {a} * 3", "node_{v} = {v}.grad_fn"),
    "hook": ("hook_{v} = x{leaf}.register_hook(lambda g: g * 2)", "{v} = {a}.exp()"),
    "retain": ("{v} = {a} + 0", "{v}.retain_grad()"),
}
INPLACE = ("add_(1)", "mul_(2)", "sin_()", "exp_()", "clamp_(-0.2, 0.3)", "zero_()")


class Program:
    HEADER = "def program(L, W, watch, alive, grads):\n    x0, x1 = L\n    w0, = W\n"

    def __init__(self, rng):
        self.rng = rng
        self.lines = []
        self.live = {"x0": "leaf", "x1": "leaf"}  # name: leaf | graph | plain
        self.count = 0

    def fresh(self):
        self.count += 1
        return f"v{self.count}"

    def graph_values(self):
        return [n for n, k in self.live.items() if k in ("leaf", "graph")]

    def add(self, line):
        self.lines.append(line)

    def made(self, name, kind):
        self.live[name] = kind
        self.add(f"watch({name!r}, {name})")

    def step(self):
        r = self.rng
        src = r.choice(self.graph_values())
        other = r.choice(self.graph_values())
        v = self.fresh()
        kind = r.choice(("unary", "unary", "binary", "mixed", "view", "inplace", "multi", "max", "no_grad", "detach",
                         "grad_fn", "hook", "retain"))
        if kind in FORMS:
            self.add(f"{v} = " + r.choice(FORMS[kind]).format(a=src, b=other))
        elif kind == "inplace":
            # Into a fresh result (a leaf refuses), or into one the program holds.
            base = src if self.live[src] == "graph" and r.random() < 0.5 else None
            if base is None:
                self.add(f"{v} = {src} * 1")
                base = v
            else:
                self.add(f"{v} = {base}")
            self.add(f"{base}.{r.choice(INPLACE)}")
        elif kind in ("multi", "max"):
            u = self.fresh()
            if kind == "multi":
                self.add(f"{v}, {u} = " + r.choice(("{a}.split(2)", "({a} * 1).unbind(0)[1:3]",
                                                    "({a} + 1).chunk(2, 1)")).format(a=src))
                self.made(v, "graph")
                self.made(u, "graph")
            else:
                self.add(f"{v}, {u} = ({src} * 1).max({r.choice((0, 1))})")
                self.made(v, "graph")
                self.made(u, "plain")
            return
        elif kind == "no_grad":
            self.add("with torch.no_grad():")
            self.add(f"    {v} = {src} * 2")
            self.made(v, "plain")
            return
        elif kind == "detach":
            self.add(f"{v} = ({src} * 2).detach()" if r.random() < 0.5 else f"{v} = {src}.detach()")
            self.made(v, "plain")
            return
        else:
            leaf = r.choice((0, 1)) if kind == "hook" else 0
            for line in PAIRS[kind]:
                self.add(line.format(v=v, a=src, leaf=leaf))
        self.made(v, "graph")

    def drop(self):
        names = [n for n, k in self.live.items() if k != "leaf"]
        if names:
            n = self.rng.choice(names)
            self.add(f"del {n}")
            del self.live[n]

    def backward(self):
        r = self.rng
        roots = [n for n, k in self.live.items() if k == "graph"]
        if not roots:
            return
        root = r.choice(roots)
        retain = r.random() < 0.4
        self.add(f"({root} * 1).sum().backward(retain_graph={retain})")
        self.add("grads(x0, x1)")
        self.add("alive()")
        if retain and r.random() < 0.5:
            self.add(f"{root}.sum().backward()")
            self.add("grads(x0, x1)")
            self.add("alive()")

    def text(self):
        for _ in range(self.rng.randint(2, 7)):
            self.step()
            if self.rng.random() < 0.6:
                self.drop()
        for _ in range(self.rng.randint(0, 2)):
            self.drop()
        self.add("alive()")
        self.backward()
        self.drop()
        self.add("alive()")
        body = "\n".join("    " + line for line in self.lines)
        return self.HEADER + body + "\n"


def programs(seed, count):
    return draw_class_programs(Program, seed, count)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER


def same_log_item(a, b):
    """Two log items alike: gradients within 1e-12 (the same Nones), anything else equal."""
    if a[0] != b[0]:
        return False
    if a[0] != "grads":
        return a == b
    return len(a[1]) == len(b[1]) and all(
        (x is None) == (y is None) and (x is None or values_close(x, y, 1e-12, 0.0, True)) for x, y in zip(a[1], b[1]))


def classify_log(ours, theirs, refusal_ends_log):
    """equal | both-refuse | refused-by-name | different, item by item. Both refuse when both logs hold the same
    exception item there, and then end (`refusal_ends_log`) or go on alike."""
    for k, (a, b) in enumerate(zip(ours, theirs)):
        if a[0] == "exc" and a[1] == "NotImplementedError" and b[0] != "exc":
            return "refused-by-name"
        if a[0] == "exc" or b[0] == "exc":
            rest = k == len(ours) - 1 == len(theirs) - 1 if refusal_ends_log else ours[k + 1:] == theirs[k + 1:]
            return "both-refuse" if a == b and rest else "different"
        if not same_log_item(a, b):
            return "different"
    return "equal" if len(ours) == len(theirs) else "different"
