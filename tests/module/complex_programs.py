"""A seeded generator of small float64 gradient programs over complex tensors,
for comparing the tape's complex rules with upstream: complex leaves or complex
tensors built from real leaves, products and sums with complex, real and number
operands, alpha factors, the parts, view_as_real / view_as_complex, views,
padding and in-place writes, ending in a real loss. The programs share the
runner of tape_programs.py, taught to read complex gradients as their parts."""
import random

from tape_programs import RUNNER, _Program, _numel

COMPLEX_RUNNER = RUNNER.replace(
    'return None if t is None else [float(v) for v in t.detach().reshape(-1).tolist()]',
    'return None if t is None else [float(v) for v in (torch.view_as_real(t) if t.is_complex() else t)'
    '.detach().reshape(-1).tolist()]').replace(
    'L = [t.clone().requires_grad_() for t in leaves_of(shapes, seed)]',
    'L = [(torch.view_as_complex(t).clone() if COMPLEX_LEAVES else t).requires_grad_() '
    'for t in leaves_of(shapes, seed)]')
assert COMPLEX_RUNNER.count("view_as_") == 2


def _number(rng):
    return rng.choice([f"{round(rng.uniform(-2, 2), 2)}", f"({round(rng.uniform(-2, 2), 2)}{rng.choice('+-')}"
                       f"{round(rng.uniform(0.1, 2), 2)}j)", "1j", "-0.0"])


def _op(p):
    rng = p.rng
    z = p.pick(lambda e: e[3] == "c")
    s = z[1]
    w = p.pick(lambda e: e[3] == "c" and e[1] == s)[0]
    r = p.pick(lambda e: e[3] == "r" and e[1] == s)
    x = z[0]
    forms = [
        (f"{x} * {_number(rng)}", s, "c"), (f"{x} * {w}", s, "c"), (f"{x} + {w}", s, "c"), (f"{x} - {w}", s, "c"),
        (f"torch.add({x}, {w}, alpha={_number(rng)})", s, "c"), (f"{x} + {_number(rng)}", s, "c"),
        (f"{x} - {_number(rng)}", s, "c"), (f"{x}.clone()", s, "c"),
        (f"torch.view_as_complex(torch.view_as_real({x}) * {round(rng.uniform(0.5, 2), 2)})", s, "c"),
        (f"torch.complex({x}.real * {round(rng.uniform(0.5, 2), 2)}, {x}.imag)", s, "c"),
        (f"{x}.abs()", s, "r"), (f"{x}.real", s, "r"), (f"{x}.imag", s, "r"),
    ]
    if r is not None:
        forms += [(f"{x} * {r[0]}", s, "c"), (f"{r[0]} * {x}", s, "c"), (f"{x} + {r[0]}", s, "c"),
                  (f"{r[0]} - {x}", s, "c"), (f"torch.complex({r[0]}, {r[0]} * 0.5)", s, "c"),
                  (f"{r[0]}.tanh() * 2", s, "r")]
    if len(s) == 1:
        forms.append((f"torch.nn.functional.pad({x}, (1, 2))", (s[0] + 3,), "c"))
    expr, shape, kind = rng.choice(forms)
    _add(p, expr, shape, kind)


def _add(p, expr, shape, kind, leafish=False):
    rng = p.rng
    name = p.add(expr, shape, want=rng.random() < 0.1 and not leafish, leafish=leafish)
    p.pool[-1] = p.pool[-1] + (kind,)
    return name


def _view(p):
    rng = p.rng
    x, s, leafish, kind = p.pick(lambda e: e[3] == "c" and len(e[1]) >= 1)
    forms = [(f"{x}.unsqueeze(0)", (1,) + s), (f"{x}.view(-1)", (_numel(s),))]
    if s[0] >= 3:
        forms += [(f"{x}[1:]", (s[0] - 1,) + s[1:]), (f"{x}[::2]", ((s[0] + 1) // 2,) + s[1:])]
    expr, shape = rng.choice(forms)
    _add(p, expr, shape, "c", leafish)


def _write(p):
    rng = p.rng
    e = p.pick(lambda e: e[3] == "c", leaves=False)
    if e is None:
        return
    x, s = e[0], e[1]
    w = p.pick(lambda e: e[3] == "c" and e[1] == s)[0]
    p.emit(rng.choice([f"{x}.mul_({_number(rng)})", f"{x}.add_({_number(rng)})", f"{x}.sub_({w})",
                       f"{x}.mul_({w} * 0.5)", f"{x}.add_({w}, alpha={_number(rng)})"]))


def generate(seed):
    rng = random.Random(seed)
    p = _Program(rng)
    complex_leaves = rng.random() < 0.5
    shapes = [rng.choice([(4,), (5,), (2, 3)]) for _ in range(rng.choice([1, 2]))]
    p.lines.append("def build(L):")
    for i, s in enumerate(shapes):
        name = f"a{i}"
        p.emit(f"{name} = L[{i}]" if complex_leaves else f"{name} = torch.view_as_complex(L[{i}])")
        p.pool.append((name, s, True, "c"))
    _add(p, f"a0 * {_number(rng)}", shapes[0], "c")
    for _ in range(rng.randint(3, 8)):
        rng.choice([_op, _op, _op, _view, _write])(p)
    terms = []
    for name, s, _, kind in p.pool[-4:]:
        n = _numel(s)
        weights = f"torch.linspace(0.5, 1.5, {n}, dtype=torch.float64).reshape({list(s)})"
        terms.append(f"({name}.abs() * {weights}).sum()" if kind == "c" else f"({name} * {weights}).sum()")
    p.emit("return " + " + ".join(terms))
    return {"src": "\n".join(p.lines) + "\n", "shapes": [list(s) + [2] for s in shapes], "seed": seed,
            "mode": rng.choice(["grad", "backward"]), "complex_leaves": complex_leaves}


def runner_source(programs, with_fd=False):
    import json
    by_kind = [p["complex_leaves"] for p in programs]
    assert len(set(by_kind)) <= 1
    return (f"PROGRAMS_JSON = {json.dumps(json.dumps(programs))}\nWITH_FD = {with_fd}\n"
            f"COMPLEX_LEAVES = {bool(by_kind and by_kind[0])}\n" + COMPLEX_RUNNER)
