"""A seeded generator of small programs about how long tensor-subclass
instances and weakly referenced tensors live while a graph reaches them, and
the runner both sides execute them with.

A program starts from three float64 leaves that require grad: x0 (a plain
tensor), x1 (an instance of `S`, a subclass with a `__del__` that logs the
instance's tag) and b2, whose alias x2 = b2.as_subclass(S) is an `S` in the
graph. It computes from them with operators that save their operands or
their results, views, in-place writes into fresh results, re-typing by
`as_subclass` (to `S`, to `P`, a subclass without a finalizer, and back to
`torch.Tensor`), retain_grad, hooks on leaves and on results the program
then drops, results made under no_grad or detached, and kept grad_fn
objects; every value it makes is tagged and watched through a weak
reference, and some are dropped again (`del`); in-place writes and hooks on results go
into plain results. At each checkpoint it logs
which watched values are alive after a collection and which tags `__del__`
has logged so far; it runs a backward from a value it kept (with or without
retain_graph, sometimes twice) and logs the leaves' gradients, the gradients
retained by values it still holds and how often each hook ran. The answer
is the log, or the log up to the first exception and that exception's type."""
import lifetime_programs
from program_draws import draw_class_programs

RUNNER = r'''
import gc, json, weakref
import torch

DELS = []


class S(torch.Tensor):
    def __del__(self):
        DELS.append(self.__dict__.get("tag"))


class P(torch.Tensor):
    pass


# What the imports made lives to the end: each checkpoint's collection walks
# only what the programs make.
gc.freeze()


def run(number, src):
    env = {"torch": torch, "S": S, "P": P}
    exec(src, env)
    log = []
    watched = {}
    calls = {}

    def watch(name, t):
        t.tag = (number, name)
        watched[name] = weakref.ref(t)

    def dels():
        # This program's watched instances (an earlier program's may go later).
        return sorted(d[1] for d in DELS if d is not None and d[0] == number)

    def alive():
        gc.collect()
        log.append(["alive", sorted(k for k, r in watched.items() if r() is not None)])
        log.append(["dels", dels()])

    def flat(t):
        return None if t is None else [float(v) for v in t.detach().reshape(-1).tolist()]

    def grads(*ts):
        log.append(["grads", [flat(t.grad) for t in ts]])

    def hook(name, scale):
        def h(g):
            calls[name] = calls.get(name, 0) + 1
            return g * scale
        return h

    def ran():
        log.append(["hooks", sorted(calls.items())])

    g = torch.Generator().manual_seed(11)
    x0, x1, b2 = [(torch.rand(4, 3, generator=g, dtype=torch.float64) - 0.5) for _ in range(3)]
    x0.requires_grad_()
    x1 = torch.Tensor._make_subclass(S, x1, True)
    b2.requires_grad_()
    x1.tag = (number, "x1")
    DELS.clear()
    try:
        env["program"](x0, x1, b2, watch, alive, grads, hook, ran)
    except Exception as e:
        log.append(["exc", type(e).__name__])
    gc.collect()
    log.append(["end", dels()])
    watched.clear()
    return log

print(json.dumps([run(n, p) for n, p in enumerate(PROGRAMS)]))
'''

# Calls over operand names a, b. Some save their operands (products,
# quotients, mm), some their results (exp, tanh, sigmoid), some nothing.
UNARY = ("{a} * 2", "{a}.exp()", "{a}.sin()", "{a} + 1", "{a}.tanh()", "{a}.sigmoid()", "{a} * {a}", "{a}.pow(2)",
         "{a}.clone()", "-{a}", "{a}.relu()")
BINARY = ("{a} + {b}", "{a} * {b}", "{a} - {b}", "{a} / ({b}.abs() + 1)", "torch.maximum({a}, {b})",
          "torch.mm({a}, {b}.t())[:, :3]")
VIEWS = ("{a}[1:]", "{a}.t().t()", "{a}.view(4, 3)", "{a}.unsqueeze(0).squeeze(0)", "{a}.expand(4, 3)")
RETYPES = ("{a}.as_subclass(S)", "{a}.as_subclass(P)", "{a}.as_subclass(torch.Tensor)", "({a} * 1).as_subclass(S)")
FORMS = {"unary": UNARY, "binary": BINARY, "view": VIEWS, "retype": RETYPES}
INPLACE = ("add_(1)", "mul_(2)", "sin_()", "exp_()")


class Program(lifetime_programs.Program):
    HEADER = "def program(x0, x1, b2, watch, alive, grads, hook, ran):\n    x2 = b2.as_subclass(S)\n    watch('x2', x2)\n"

    def __init__(self, rng):
        super().__init__(rng)
        self.live["x2"] = "graph"  # name: leaf | graph | plain
        self.retained = []

    def step(self):
        r = self.rng
        src = r.choice(self.graph_values())
        other = r.choice(self.graph_values())
        v = self.fresh()
        kind = r.choice(("unary", "unary", "binary", "binary", "view", "retype", "inplace", "no_grad", "detach",
                         "grad_fn", "leaf_hook", "hook", "retain", "retain"))
        if kind in FORMS:
            self.add(f"{v} = " + r.choice(FORMS[kind]).format(a=src, b=other))
        elif kind == "inplace":
            # Into a fresh plain result (a write through a subclass result is
            # a write through the alias its class was given).
            self.add(f"{v} = x0 * 1")
            self.add(f"{v}.{r.choice(INPLACE)}")
        elif kind in ("no_grad", "detach"):
            if kind == "no_grad":
                self.add("with torch.no_grad():")
                self.add(f"    {v} = {src} * 2")
            else:
                self.add(f"{v} = ({src} * 2).detach()")
            self.made(v, "plain")
            return
        elif kind == "grad_fn":
            self.add(f"{v} = {src} * 3")
            self.add(f"node_{v} = {v}.grad_fn")
        elif kind == "leaf_hook":
            leaf = r.choice(("x0", "x1", "b2"))
            self.add(f"{leaf}.register_hook(hook({v!r} + '@{leaf}', 2))")
            self.add(f"{v} = {src}.exp()")
        elif kind == "hook":
            # A hook on a plain result the program may drop: the graph keeps it.
            self.add(f"{v} = {r.choice(('x0', 'x0 * 2', 'x1.as_subclass(torch.Tensor)'))} * 3")
            self.add(f"{v}.register_hook(hook({v!r}, 0.5))")
        else:
            self.add(f"{v} = {src} + 0")
            self.add(f"{v}.retain_grad()")
            self.retained.append(v)
        self.made(v, "graph")

    def after_backward(self):
        self.add("grads(x0, x1, b2)")
        held = [v for v in self.retained if v in self.live]
        if held:
            self.add(f"grads({', '.join(held)})")
        self.add("ran()")
        self.add("alive()")

    def backward(self):
        r = self.rng
        roots = [n for n, k in self.live.items() if k == "graph"]
        if not roots:
            return
        root = r.choice(roots)
        retain = r.random() < 0.4
        self.add(f"({root} * 1).sum().backward(retain_graph={retain})")
        self.after_backward()
        # Again: through a graph it kept, or one the first backward consumed
        # (which refuses where a rule reads a saved value).
        if r.random() < (0.5 if retain else 0.2):
            self.add(f"{root}.sum().backward()")
            self.after_backward()



def programs(seed, count):
    return draw_class_programs(Program, seed, count)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
