"""The layout of every gradient torch.autograd.grad returns, against
upstream's, over generated one-operator programs (grad_layout_programs.py):
dtype, shape and strides equal (a dimension of one element may have any
stride), values close. Where ours refuses, it must say so by name; where
upstream refuses there is no layout to compare. A failing program is printed
whole, as a standalone reproducer."""
import json
import math

from conftest import run_oracle, run_python
from grad_layout_programs import generate, generate_product, runner_source

SEEDS = range(96000, 96000 + 300)
PRODUCT_SEEDS = range(97000, 97000 + 200)


def _layout(d):
    if d is None:
        return None
    dtype, shape, strides, _ = d
    return [dtype, shape, [s if n != 1 else None for n, s in zip(shape, strides)]]


def _close(a, b, dtype):
    if a is None or b is None or a[3] is None or b[3] is None:
        return True
    tol = 1e-3 if dtype == "float32" else 1e-9
    return all(math.isclose(x, y, rel_tol=tol, abs_tol=tol) for x, y in zip(a[3], b[3]))


def _run(fn, programs):
    out = fn(runner_source(programs), timeout=600)
    text = out if isinstance(out, str) else out.stdout
    if not isinstance(out, str):
        assert out.returncode == 0, out.stderr[-4000:]
    return json.loads(text.strip().splitlines()[-1])


def _compare(programs):
    ours, oracle = _run(run_python, programs), _run(run_oracle, programs)
    failures, counts = [], {}
    for p, a, b in zip(programs, ours, oracle):
        if a[0] == "ok" and b[0] == "ok":
            if [_layout(x) for x in a[1]] != [_layout(y) for y in b[1]]:
                kind = "layout differs"
            elif not all(_close(x, y, p["dtype"]) for x, y in zip(a[1], b[1])):
                kind = "values differ"
            else:
                kind = "equal"
        elif a[0] == "error":
            kind = "ours refuses by name" if "torch._C" in a[2] or b[0] == "error" else "ours fails"
        else:
            kind = "upstream refuses"
        counts[kind] = counts.get(kind, 0) + 1
        if kind in ("layout differs", "values differ", "ours fails"):
            failures.append(f"--- seed {p['seed']} ({kind}; leaves {p['shapes']} {p['layouts']} {p['dtype']}, "
                            f"gradient {p['grad']})\n{p['src']}ours: {a}\nupstream: {b}")
    assert not failures, f"{counts}\n" + "\n".join(failures[:6])
    assert counts.get("equal", 0) > 0.9 * len(programs), counts


def test_returned_gradient_layouts_match_upstream():
    _compare([generate(s) for s in SEEDS])


def test_matrix_product_gradient_layouts_match_upstream():
    """mm, addmm, matmul, bmm and linear over square and thin operands laid
    out every way, against transposed cotangents too."""
    _compare([generate_product(s) for s in PRODUCT_SEEDS])
