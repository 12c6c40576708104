"""Tables of expressions evaluated here and under upstream torch.

A test file gives a prelude (helpers both sides define the same way), the
definition of `op` for each side and its list of expression strings; each
side evaluates every expression once in one process and reports, per
expression, [dtype, shape, values] or {"error", "msg"} (a prelude may
define its own `run`).
"""
import json

import pytest

from conftest import run_oracle, run_python

# Helpers both sides define: `values(shape, dtype, seed, scale, step, quantum)`
# makes a tensor of sin values (rounded to multiples of `quantum` when
# given), `T(data, dtype)` a tensor from nested data.
BASE = r'''
import json, math, warnings
warnings.simplefilter("ignore")
import torch
import numpy as np

def values(shape, dtype="float32", seed=0, scale=1.0, step=0.61, quantum=None):
    n = 1
    for s in shape:
        n *= s
    v = np.array([math.sin(i * step + seed * 1.7) * scale for i in range(n)])
    if quantum:
        v = np.round(v / quantum) * quantum
    v = v.reshape(shape)
    if dtype in ("float32", "float64"):
        return torch.tensor(v.astype(dtype))
    if dtype == "uint8":
        return torch.tensor(((v + 3) * 40).astype(np.uint8))
    return torch.tensor(v.tolist(), dtype=getattr(torch, dtype))

def T(data, dtype="float32"):
    return torch.tensor(data, dtype=getattr(torch, dtype))
'''

RUN = r'''
def run(code):
    try:
        r = eval(code, globals())
        return [str(r.dtype), list(r.shape), r.tolist()]
    except Exception as e:
        return {"error": type(e).__name__, "msg": str(e).split("\n")[0]}
'''


def _script(prelude, op_def, cases):
    return BASE + RUN + prelude + op_def + "print(json.dumps({c: run(c) for c in %r}))" % (list(cases),)


def upstream_answers(prelude, op_def, cases):
    return json.loads(run_oracle(_script(prelude, op_def, cases)).strip().splitlines()[-1])


def our_answers(prelude, op_def, cases, env=None):
    r = run_python(_script(prelude, op_def, cases), env=env)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


def flat(x):
    if isinstance(x, list):
        for y in x:
            yield from flat(y)
    else:
        yield x


def close(a, b, rel, absolute=0.0):
    """Values of two answers agree: NaN with NaN, others within tolerance."""
    fa, fb = list(flat(a)), list(flat(b))
    if len(fa) != len(fb):
        return False
    for x, y in zip(fa, fb):
        if isinstance(x, float) and isinstance(y, float):
            if x != x or y != y:
                if not (x != x and y != y):
                    return False
            elif not (x == y or abs(x - y) <= absolute + rel * abs(y)):
                return False
        elif x != y:
            return False
    return True


def check(ours, theirs, tolerances):
    """An answer of ours against upstream's: the same error, or the same
    dtype and shape and values within the dtype's (rel, abs) tolerance."""
    if isinstance(theirs, dict):
        assert ours == theirs
        return
    assert isinstance(ours, list), ours
    assert ours[:2] == theirs[:2]
    rel, absolute = tolerances.get(ours[0], (0.0, 0.0))
    assert close(ours[2], theirs[2], rel, absolute), (ours[2], theirs[2])


def table_test(prelude, oracle_op, ours_op, cases, tolerances):
    """The parametrised test of a table: every case against upstream, both
    sides evaluated once for the whole table."""
    cache = {}

    def answers():
        if not cache:
            cache["both"] = (upstream_answers(prelude, oracle_op, cases), our_answers(prelude, ours_op, cases))
        return cache["both"]

    @pytest.mark.parametrize("code", [pytest.param(c, id=c[:90]) for c in cases])
    def test_matches_upstream(code):
        theirs, ours = answers()
        check(ours[code], theirs[code], tolerances)

    return test_matches_upstream
