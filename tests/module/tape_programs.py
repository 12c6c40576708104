"""A seeded generator of small float64 gradient programs for comparing the
eager tape with upstream: leaves, views of every kind the tape places
(slices with steps, select, expand, unsqueeze, transpose, view, as_strided,
unfold), in-place writes into slices and whole tensors, the common
differentiable operators, retain_grad() on intermediates, and gradients asked
of leaves and intermediates alike. Each program is source text, so a failing
one prints as a standalone reproducer, and one runner (RUNNER) executes a
batch on either side and prints the answers as JSON."""
import random

# A program defines build(L): it computes from the leaves L, registers the
# intermediates whose gradients are compared with want(...) (rg(...) also
# retains the gradient), and returns the loss.

RUNNER = r'''
import json, math, torch

def leaves_of(shapes, seed):
    g = torch.Generator().manual_seed(seed)
    return [(torch.rand(s, generator=g, dtype=torch.float64) * 2 - 1) for s in shapes]

def flat(t):
    return None if t is None else [float(v) for v in t.detach().reshape(-1).tolist()]

def answer(src, shapes, seed, mode):
    env = {"torch": torch}
    exec(src, env)
    build = env["build"]
    L = [t.clone().requires_grad_() for t in leaves_of(shapes, seed)]
    wanted, retained = [], []
    env["want"] = lambda t: (wanted.append(t), t)[1]
    env["rg"] = lambda t: (t.retain_grad(), retained.append(t), wanted.append(t), t)[-1]
    try:
        loss = build(L)
        if mode == "grad":
            gs = torch.autograd.grad(loss, L + wanted, allow_unused=True)
            out = [flat(x) for x in gs]
        else:
            loss.backward()
            out = [flat(x.grad) for x in L] + [flat(t.grad) if any(t is r for r in retained) else None for t in wanted]
        return ["ok", out]
    except Exception as e:
        return ["error", type(e).__name__, str(e)[:200]]

def finite_difference(src, shapes, seed, eps=1e-6):
    env = {"torch": torch, "want": lambda t: t, "rg": lambda t: t}
    exec(src, env)
    base = leaves_of(shapes, seed)
    out = []
    with torch.no_grad():
        for i, t in enumerate(base):
            g = []
            for k in range(t.numel()):
                vals = []
                for sign in (1, -1):
                    L = [x.clone() for x in base]
                    L[i].view(-1)[k] += sign * eps
                    vals.append(float(env["build"](L)))
                g.append((vals[0] - vals[1]) / (2 * eps))
            out.append(g)
    return out

PROGRAMS = json.loads(PROGRAMS_JSON)
result = []
for p in PROGRAMS:
    a = answer(p["src"], p["shapes"], p["seed"], p["mode"])
    fd = None
    if WITH_FD and a[0] == "error":
        try:
            fd = finite_difference(p["src"], p["shapes"], p["seed"])
        except Exception as e:
            fd = None
    result.append([a, fd])
print(json.dumps(result))
'''


class _Program:
    def __init__(self, rng):
        self.rng = rng
        self.lines = []
        self.pool = []  # (name, shape, is_leaf)
        self.count = 0

    def fresh(self, prefix="t"):
        self.count += 1
        return f"{prefix}{self.count}"

    def emit(self, line):
        self.lines.append("    " + line)

    def pick(self, pred=lambda e: True, leaves=True):
        cands = [e for e in self.pool if pred(e) and (leaves or not e[2])]
        return self.rng.choice(cands) if cands else None

    def add(self, expr, shape, retain=False, want=False, leafish=False):
        name = self.fresh()
        wrap = "rg" if retain else ("want" if want else "")
        self.emit(f"{name} = {wrap}({expr})" if wrap else f"{name} = {expr}")
        # A view of a leaf is not written: upstream refuses that outright.
        self.pool.append((name, tuple(shape), leafish))
        return name


def _numel(shape):
    n = 1
    for d in shape:
        n *= d
    return n


def _op(p):
    """A new intermediate from the pool by a differentiable operator."""
    rng = p.rng
    x, s, _ = p.pick()
    same = p.pick(lambda e: e[1] == s)
    c = round(rng.uniform(0.5, 2.0), 2)
    forms = [
        (f"{x} * {c}", s), (f"{x} + {same[0]}", s), (f"{x} * {same[0]}", s), (f"{x}.exp()", s),
        (f"{x}.sin()", s), (f"{x}.tanh()", s), (f"{x}.sigmoid()", s), (f"{x} / ({same[0]} * {same[0]} + 1)", s),
        (f"({x} * 1.0).relu()", s), (f"{x}.clone()", s), (f"-{x}", s),
    ]
    if len(s) >= 1 and s[0] > 1:
        forms.append((f"{x}.sum(0)", s[1:]))
        forms.append((f"torch.cat([{x}, {same[0]}])", (s[0] * 2,) + s[1:]))
    expr, shape = rng.choice(forms)
    return p.add(expr, shape, retain=rng.random() < 0.15, want=rng.random() < 0.1)


def _view(p):
    """A view of a pool tensor."""
    rng = p.rng
    x, s, leafish = p.pick(lambda e: len(e[1]) >= 1)
    forms = []
    if s[0] >= 3:
        forms += [(f"{x}[1:{s[0]}]", (s[0] - 1,) + s[1:]), (f"{x}[::2]", ((s[0] + 1) // 2,) + s[1:])]
        if rng.random() < 0.3:
            forms.append((f"{x}.unfold(0, 2, 1)", (s[0] - 1,) + s[1:] + (2,)))
    if s[0] >= 2:
        forms.append((f"{x}.select(0, 1)", s[1:]))
        forms.append((f"{x}[:1].expand({3}, *{list(s[1:])})", (3,) + s[1:]))
    forms.append((f"{x}.unsqueeze(0)", (1,) + s))
    forms.append((f"{x}.unsqueeze(0).expand(2, *{list(s)})", (2,) + s))
    if len(s) == 2:
        forms.append((f"{x}.t()", (s[1], s[0])))
        forms.append((f"{x}.transpose(0, 1)", (s[1], s[0])))
    forms.append((f"{x}.view(-1)", (_numel(s),)))
    if _numel(s) >= 3 and rng.random() < 0.3:
        forms.append((f"{x}.view(-1).as_strided((2,), (1,), 1)", (2,)))
        forms.append((f"{x}.view(-1).as_strided((3,), (0,))", (3,)))
    expr, shape = rng.choice(forms)
    return p.add(expr, shape, retain=rng.random() < 0.15 and not leafish, want=rng.random() < 0.15 and not leafish,
                 leafish=leafish)


def _write(p):
    """An in-place write into an intermediate or a view of one."""
    rng = p.rng
    e = p.pick(lambda e: len(e[1]) >= 1, leaves=False)
    if e is None:
        return
    x, s, _ = e
    target, ts = x, s
    if s[0] >= 3 and rng.random() < 0.6:
        lo = rng.randrange(0, s[0] - 1)
        target, ts = f"{x}[{lo}:]", (s[0] - lo,) + s[1:]
    elif s[0] >= 2 and rng.random() < 0.3:
        target, ts = f"{x}[1]", s[1:]
    src = p.pick(lambda e: e[1] == ts)
    c = round(rng.uniform(0.5, 2.0), 2)
    forms = [f"{target}.mul_({c})", f"{target}.add_({c})", f"{target}.relu_()", f"{target}.sigmoid_()",
             f"{target}.fill_({c})", f"{target}.zero_()", f"{target}.exp_()",
             f"{target}.masked_fill_({target} > 0, {c})"]
    if src is not None:
        forms += [f"{target}.copy_({src[0]} * 0.5)", f"{target}.add_({src[0]})", f"{target}.mul_({src[0]})"]
    if s[0] >= 2:
        forms.append(f"{x}[torch.tensor([0, {s[0] - 1}])] = {c}")
    p.emit(rng.choice(forms))


def generate(seed):
    rng = random.Random(seed)
    p = _Program(rng)
    shapes = [rng.choice([(4,), (5,), (2, 3), (3, 4)]) for _ in range(rng.choice([1, 2]))]
    p.lines.append("def build(L):")
    for i, s in enumerate(shapes):
        name = f"a{i}"
        p.emit(f"{name} = L[{i}]")
        p.pool.append((name, s, True))
    # One computed tensor to start from, so that writes have a non-leaf.
    p.add(f"a0 * {round(rng.uniform(0.5, 2.0), 2)}", shapes[0], retain=rng.random() < 0.3)
    for _ in range(rng.randint(3, 8)):
        rng.choice([_op, _op, _view, _view, _write, _write])(p)
    terms = []
    for name, s, _ in p.pool[-4:]:
        n = _numel(s)
        if n:
            terms.append(f"({name} * torch.linspace(0.5, 1.5, {n}, dtype=torch.float64).reshape({list(s)})).sum()")
    p.emit("return " + " + ".join(terms or ["a0.sum()"]))
    return {"src": "\n".join(p.lines) + "\n", "shapes": [list(s) for s in shapes], "seed": seed,
            "mode": rng.choice(["grad", "backward"])}


def runner_source(programs, with_fd):
    import json
    return (f"PROGRAMS_JSON = {json.dumps(json.dumps(programs))}\nWITH_FD = {with_fd}\n" + RUNNER)
