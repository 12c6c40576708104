"""Seeded programs in which tensors die and fresh ones take their storages'
places: a leaf that requires grad, a value computed from it, views of that
value written in place (inside the graph and under no_grad), sometimes a
backward, then the deaths, a churn of short-lived tensors of the same size
(so that the allocator hands the dead addresses out again), and fresh tensors
of the same size whose autograd state, version and gradients are observed --
a fresh tensor owes nothing to the storage that lay there before.

Each program is source text run with `dev` (cpu or mps) and `dt` bound, so a
failing one prints as a reproducer; SCRIPT runs a batch on either side, all
in one process (the records a dead storage leaves behind are the point), and
prints one answer per program: the observations `see` and `back` made (of
the fresh tensors, and of the backward passes), and the exception that ended
it, if any."""
import math
import random

SEED, COUNT = 20261214, 300

SHAPES = [(4, 4), (5, 4), (6, 3), (8,), (3, 4, 2)]


def _views(x, shape):
    out = [f"{x}[1:]", f"{x}[::2]", f"{x}.view(-1)", f"{x}.select(0, 1)"]
    if len(shape) == 2:
        out.append(f"{x}.t()")
    return out


def _graph_round(rng, lines, k, shape):
    """A leaf, a value of it, views of that value and writes through them."""
    n = math.prod(shape)
    c = round(rng.uniform(0.5, 2.0), 2)
    a, b = f"a{k}", f"b{k}"
    lines.append(f"{a} = (torch.arange({n}, dtype=dt) * {c} - 3).reshape({list(shape)}).to(dev).requires_grad_()")
    lines.append(f"{b} = " + rng.choice([f"{a} * {c}", f"{a} + 0.5", f"{a}.exp()", f"({a} * {a}).clone()"]))
    names = [a, b]
    for j in range(rng.randint(1, 3)):
        v = f"v{k}_{j}"
        lines.append(f"{v} = " + rng.choice(_views(b, shape)))
        names.append(v)
        w = rng.choice([f"{v}.add_({c})", f"{v}.mul_({c})", f"{v}.zero_()", f"{v}.copy_({v} * 0.5)",
                        f"{b}.add_(1.0)", f"with torch.no_grad(): {v}.mul_(2.0)"])
        lines.append(w)
    if rng.random() < 0.4:
        lines.append(f"back(({b} * {b}).sum(), [{a}], fresh=False)")
    return names


def _fresh(rng, lines, k, shape):
    """Fresh tensors of a dead one's size: their state, writes and a backward."""
    n = math.prod(shape)
    f, g, h = f"f{k}", f"g{k}", f"h{k}"
    lines.append(f"{f} = " + rng.choice([f"torch.zeros({list(shape)}, dtype=dt, device=dev)",
                                         f"torch.ones({list(shape)}, dtype=dt, device=dev)",
                                         f"torch.full({list(shape)}, 1.5, dtype=dt, device=dev)",
                                         f"(torch.arange({n}, dtype=dt) * 0.25).reshape({list(shape)}).to(dev)"]))
    lines.append(f"see({f})")
    lines.append(f"see({rng.choice(_views(f, shape))})")
    lines.append(f"{g} = torch.ones({list(shape)}, dtype=dt, device=dev).requires_grad_()")
    lines.append(f"{h} = {g} * {f} + {g}")
    lines.append(rng.choice([f"{h}.mul_(2.0)", f"{h}.add_({f})", f"{h}.exp_()", f"{h}.relu_()"]))
    if rng.random() < 0.5:
        lines.append(f"{f}.add_(1.0)")
        lines.append(f"see({f})")
    lines.append(f"see({h})")
    if rng.random() < 0.7:
        lines.append(f"back(({h} * {h}).sum(), [{g}])")


def programs():
    rng = random.Random(SEED)
    out = []
    for _ in range(COUNT):
        shape = rng.choice(SHAPES)
        lines = []
        for k in range(rng.randint(1, 3)):
            # Repeated, a round's graphs outgrow the tape's first release, which lets their storages go.
            repeat = rng.choice([1, 1, 12, 40])
            round_lines = []
            names = _graph_round(rng, round_lines, k, shape)
            dead = names if rng.random() < 0.7 else rng.sample(names, rng.randint(1, len(names)))
            round_lines.append("del " + ", ".join(dead))
            if repeat == 1:
                lines += round_lines
            else:
                lines.append(f"for _ in range({repeat}):")
                lines += ["    " + line for line in round_lines]
            if rng.random() < 0.6:
                lines.append(f"churn({list(shape)}, {rng.randint(1, 6)})")
            _fresh(rng, lines, k, shape)
        out.append("\n".join(lines))
    return out


SCRIPT = r'''
import json, warnings
import torch
warnings.simplefilter("ignore")
version = getattr(torch._C, "_storage_version", None) or (lambda t: t._version)

def run(code, dev, dt):
    obs = []

    def see(x):
        obs.append([list(x.shape), x.requires_grad, x.is_leaf,
                    type(x.grad_fn).__name__ if x.grad_fn is not None else None, version(x),
                    [float(v) for v in x.detach().cpu().reshape(-1).tolist()]])

    def back(loss, leaves, fresh=True):
        try:
            loss.backward()
            obs.append(["grads"] + [None if l.grad is None else [float(v) for v in l.grad.cpu().reshape(-1).tolist()]
                                    for l in leaves])
        except Exception as e:
            # A backward through the dead graph may be refused by name; one through fresh tensors may not.
            obs.append([type(e).__name__, not fresh and "torch._C" in str(e)])

    def churn(shape, times):
        for _ in range(times):
            x = torch.empty(shape, dtype=dt, device=dev)
            del x

    env = {"torch": torch, "dev": dev, "dt": dt, "see": see, "back": back, "churn": churn}
    try:
        exec(code, env)
        return ["ok", obs]
    except Exception as e:
        return [type(e).__name__, obs, str(e)[:300]]

print(json.dumps([run(c, DEVICE, getattr(torch, DTYPE)) for c in CODES]))
'''


def script(codes, device, dtype="float32"):
    return f"CODES = {codes!r}\nDEVICE = {device!r}\nDTYPE = {dtype!r}\n" + SCRIPT
