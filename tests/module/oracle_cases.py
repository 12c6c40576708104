"""Runs recorded oracle cases on this module and compares float results.

The cases and their encoding come from tools/gen_factories_fixture.py (also
used by tools/gen_random_fixture.py): each case is Python source with torch
in scope, each result {"dtype", "shape", "stride", "device", "grad",
"values"} with floats as hex text, or {"error", "msg"}.
"""
import json
import math
import os
import sys

from conftest import run_python

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
import gen_factories_fixture as gen  # noqa: E402

MANTISSA = {"torch.float32": 24, "torch.float64": 53, "torch.float16": 11, "torch.bfloat16": 8}


def load(name):
    with open(os.path.join(os.path.dirname(__file__), "fixtures", name)) as f:
        return json.load(f)


def run_ours(cases):
    """All cases in one fresh process of this module: {case: result}."""
    code = ("import torch\nCASES = " + repr(list(cases)) + "\n" + gen.ENCODE +
            "\nimport json\nprint(json.dumps({c: run_case(c) for c in CASES}))\n")
    r = run_python(code)
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout.strip().splitlines()[-1])


def ulp_close(mine, theirs, units):
    """Asserts the float values agree within `units` units in the last place
    of the largest element; returns both results without their values."""
    bits = MANTISSA[theirs["dtype"]]
    a = [float.fromhex(v) for v in flat(mine["values"])]
    b = [float.fromhex(v) for v in flat(theirs["values"])]
    assert len(a) == len(b)
    scale = units * 2.0 ** (math.frexp(max(map(abs, a + b), default=0.0))[1] - bits)
    for x, y in zip(a, b):
        assert abs(x - y) <= scale, (x, y)
    return dict(mine, values=None), dict(theirs, values=None)


def flat(values):
    if isinstance(values, list):
        return [x for v in values for x in flat(v)]
    return [values]
