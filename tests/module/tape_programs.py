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
        # A loss that is not a scalar (a view itself) is seeded by hand.
        seed_grad = None if loss.dim() == 0 else torch.linspace(0.5, 1.5, loss.numel(), dtype=loss.dtype).reshape(
            loss.shape)
        if mode == "grad":
            gs = torch.autograd.grad(loss, L + wanted, seed_grad, allow_unused=True)
            out = [flat(x) for x in gs]
        else:
            loss.backward(seed_grad)
            out = [flat(x.grad) for x in L] + [flat(t.grad) if any(t is r for r in retained) else None for t in wanted]
        return ["ok", out]
    except Exception as e:
        return ["error", type(e).__name__, str(e)[:200]]

def names(src, shapes, seed, named):
    """The grad_fn class names of the tensors `named` picks out of the
    wanted ones, asked once the program has run (in a run of its own, as the
    question itself may change what a later backward sees)."""
    env = {"torch": torch}
    exec(src, env)
    L = [leaf.clone().requires_grad_() for leaf in leaves_of(shapes, seed)]
    wanted = []
    env["want"] = lambda t: (wanted.append(t), t)[1]
    env["rg"] = lambda t: (t.retain_grad(), wanted.append(t), t)[-1]
    try:
        env["build"](L)
        return [None if t.grad_fn is None else type(t.grad_fn).__name__ for k, t in enumerate(wanted) if k in named]
    except Exception as e:
        return ["error", type(e).__name__]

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
    if p.get("named"):
        a = a + [names(p["src"], p["shapes"], p["seed"], p["named"])]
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


# ---- retained gradients of views around in-place writes ----
# Programs that read views of an intermediate (or of a leaf), then write the
# storage in place through the base, through the view itself or through
# another view (or, for a leaf, under no_grad), and ask for the views'
# gradients: retain_grad() before or after the write, grad_fn / is_leaf
# questions in between, reads after the write, chains of views, and a view
# as the loss itself. The grad_fn names of the views are compared as well.

def _retained_view(p):
    """A view of a pool tensor that is not itself a view of a leaf's view."""
    rng = p.rng
    x, s, leafish = p.pick(lambda e: len(e[1]) >= 1)
    forms = [(f"{x}.unsqueeze(-1)", s + (1,)), (f"{x}.unsqueeze(0)", (1,) + s), (f"{x}.view(-1)", (_numel(s),))]
    if s[0] >= 2:
        forms += [(f"{x}[1:]", (s[0] - 1,) + s[1:]), (f"{x}[:{s[0] - 1}]", (s[0] - 1,) + s[1:]),
                  (f"{x}.select(0, 1)", s[1:]), (f"{x}[::2]", ((s[0] + 1) // 2,) + s[1:])]
    if len(s) == 2:
        forms.append((f"{x}.t()", (s[1], s[0])))
    expr, shape = rng.choice(forms)
    name = p.add(expr, shape, leafish=leafish)
    p.views.add(name)
    return name


def _retained_read(p):
    """An operator reading a pool tensor (a view, mostly), kept for the loss."""
    rng = p.rng
    e = p.pick(lambda e: e[0] in p.views) if p.views and rng.random() < 0.7 else p.pick()
    x, s, _ = e
    c = round(rng.uniform(0.5, 2.0), 2)
    expr, shape = rng.choice([(f"-{x}", s), (f"{x} * {c}", s), (f"{x}.sin()", s), (f"{x}.sum()", ()),
                              (f"({x} * {x})", s)])
    name = p.add(expr, shape)
    p.read.append(name)
    return name


def _retained_retain(p):
    """retain_grad() (or, for autograd.grad, asking) on a non-leaf tensor."""
    e = p.pick(lambda e: e[0] not in p.retained and not e[0].startswith("a"))
    if e is None:
        return
    p.retained.add(e[0])
    p.emit(f"rg({e[0]})")


def _retained_query(p):
    """A question that makes upstream look at a tensor's node."""
    e = p.pick(lambda e: not e[0].startswith("a"))
    if e is None:
        return
    p.emit(p.rng.choice([f"_ = {e[0]}.grad_fn", f"_ = {e[0]}.is_leaf", f"_ = str({e[0]})"]))


def _retained_write(p):
    """An in-place write into a storage some pool view shares."""
    rng = p.rng
    # Through a view (or the base) of an intermediate.
    e = p.pick(lambda e: len(e[1]) >= 1 and (e[0] in p.views or not e[0].startswith("a")), leaves=False)
    leaf = p.pick(lambda e: e[0].startswith("a"))
    c = round(rng.uniform(0.5, 2.0), 2)
    if e is None or (leaf is not None and rng.random() < 0.2):
        if leaf is None:
            return
        x, s, _ = leaf
        target = f"{x}[1:]" if s[0] >= 2 and rng.random() < 0.6 else x
        p.emit(f"with torch.no_grad(): {target}.mul_({c})")
        return
    x, s, _ = e
    target = x
    if s[0] >= 2 and rng.random() < 0.6:
        target = f"{x}[{rng.randrange(0, s[0] - 1)}:]"
    p.emit(rng.choice([f"{target}.relu_()", f"{target}.mul_({c})", f"{target}.add_({c})", f"{target}.sigmoid_()",
                       f"{target}.zero_()"]))


def generate_retained(seed):
    rng = random.Random(seed)
    p = _Program(rng)
    p.views, p.retained, p.read = set(), set(), []
    shapes = [rng.choice([(3,), (4,), (2, 3)]) for _ in range(rng.choice([1, 1, 2]))]
    p.lines.append("def build(L):")
    for i, s in enumerate(shapes):
        p.emit(f"a{i} = L[{i}]")
        p.pool.append((f"a{i}", s, True))
    base = p.add(f"a0 * {round(rng.uniform(0.5, 2.0), 2)}", shapes[0])
    if rng.random() < 0.3:
        _retained_retain(p)
    # The pattern: views, reads of them, retains and questions, then writes,
    # then more of the same.
    steps = [_retained_view, _retained_read]
    steps += [rng.choice([_retained_view, _retained_read, _retained_retain, _retained_query])
              for _ in range(rng.randint(1, 4))]
    steps.append(_retained_write)
    steps += [rng.choice([_retained_read, _retained_retain, _retained_query, _retained_write, _retained_view])
              for _ in range(rng.randint(0, 4))]
    for step in steps:
        step(p)
    terms = list(dict.fromkeys(p.read[:1] + rng.sample(p.read, min(len(p.read), 2)) +
                               ([p.pool[-1][0]] if rng.random() < 0.5 else [])))
    weighted = []
    for name in terms or [base]:
        s = dict((e[0], e[1]) for e in p.pool)[name]
        n = _numel(s)
        weighted.append(f"({name} * torch.linspace(0.5, 1.5, {n}, dtype=torch.float64).reshape({list(s)})).sum()")
    views = [e for e in p.pool if e[0] in p.views and not e[2]]
    if views and rng.random() < 0.15:
        p.emit(f"return {rng.choice(views)[0]}")
    else:
        p.emit("return " + " + ".join(weighted))
    order = [n for n in (line.split("rg(")[1].split(")")[0] for line in p.lines if "rg(" in line)]
    named = [k for k, n in enumerate(order) if n in p.views]
    return {"src": "\n".join(p.lines) + "\n", "shapes": [list(s) for s in shapes], "seed": seed,
            "mode": rng.choice(["grad", "backward"]), "named": named}
