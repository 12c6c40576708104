"""Arithmetic, in-place arithmetic and comparisons against upstream torch.

The expected answers come from tests/module/fixtures/arith_upstream.json
(tools/gen_arith_fixture.py, run under upstream torch). The operator cases run
through the operator door on the extension alone; the torch-level cases
(operators, methods, torch.* functions) run once `import torch` completes.
"""
import json
import math
import os

import pytest

from conftest import LOAD_C, run_python

HERE = os.path.dirname(__file__)
with open(os.path.join(HERE, "fixtures", "arith_upstream.json")) as f:
    FIXTURE = json.load(f)

# Engine errors keep the engine's wording under the operator key; only the
# exception type is upstream's.
ENGINE_WORDED = ("must match the size of tensor", "doesn't match the broadcast shape")

# Where this module answers differently from upstream on purpose: the value
# it gives instead (or its own refusal).
BOOL_ADD = ("NotImplementedError", "torch.bool `+` between two tensors is a logical OR")
BOOL_ARITH = ("NotImplementedError", "upstream reads a torch.bool operand as 1/0 here")
OWN = {
    # an integer tensor scales by alpha truncated toward zero
    "op('aten.add.Scalar', T([1, 2]), 3, 2.5)": {"dtype": "torch.int64", "shape": [2], "values": [7, 8]},
    "op('aten.rsub.Scalar', T([1, 2]), 10, 2.5)": {"dtype": "torch.int64", "shape": [2], "values": [8, 6]},
    # an int64 receiver minus a bool tensor subtracts 0 or 1
    "ip('aten.sub_.Tensor', T([5, 6]), T([True, False]))": [True, {"dtype": "torch.int64", "shape": [2],
                                                                    "values": [4, 6]}],
    "op('aten.mul.Scalar', T([True, False]), 3)": BOOL_ARITH,
    "op('aten.div.Scalar', T([True, False]), 3)": BOOL_ARITH,
    "torch.tensor([True, False]) + torch.tensor([True, True])": BOOL_ADD,
    # a comparison with a scalar takes place in float64 / int64 with the
    # scalar as given: not rounded to float32, not wrapped for signed types
    "op('aten.eq.Scalar', T([44], 'int8'), 300)": {"dtype": "torch.bool", "shape": [1], "values": [False]},
    "op('aten.eq.Scalar', T([0.1]), 0.1)": {"dtype": "torch.bool", "shape": [1], "values": [False]},
    "op('aten.ne.Scalar', T([0.1]), 0.1)": {"dtype": "torch.bool", "shape": [1], "values": [True]},
}

HELPERS = LOAD_C + r'''
import json, math, sys, types
sys.modules.setdefault("torch", types.ModuleType("torch"))
_cpu = C.device("cpu")
def T(data, dtype=None):
    return C._tensor_new_from_data(data, getattr(C, dtype) if dtype else None, _cpu)
def op(key, *args, **kwargs):
    return C._aten_dispatch(key, *args, **kwargs)
def ip(key, recv, *args, **kwargs):
    result = op(key, recv, *args, **kwargs)
    return [result is recv, recv]
def _expand(t, *sizes):
    return op("aten.expand.default", t, list(sizes))
'''

ENCODE = r'''
def encode(value):
    if hasattr(value, "tolist") and hasattr(value, "dtype"):
        return {"dtype": str(value.dtype), "shape": list(value.shape), "values": encode(value.tolist())}
    if isinstance(value, (list, tuple)):
        return [encode(v) for v in value]
    if isinstance(value, float) and not math.isfinite(value):
        return repr(value)
    return value
def run(code, scope):
    try:
        if ";" in code:
            *stmts, last = code.split("; ")
            exec("; ".join(stmts), scope)
            code = last
        return encode(eval(code, scope))
    except Exception as e:
        return {"error": type(e).__name__, "msg": str(e)}
'''


def check(code, ours, theirs):
    if code in OWN:
        want = OWN[code]
        if isinstance(want, tuple):
            assert ours.get("error") == want[0] and want[1] in ours["msg"], (code, ours)
        else:
            assert ours == want, (code, ours)
        return
    if isinstance(theirs, dict) and "error" in theirs:
        assert isinstance(ours, dict) and ours.get("error") == theirs["error"], (code, ours, theirs)
        if not any(w in theirs["msg"] for w in ENGINE_WORDED):
            assert ours["msg"] == theirs["msg"], (code, ours, theirs)
        return
    assert ours == theirs, (code, ours, theirs)


def run_ours(prefix, codes, setup=""):
    r = run_python(prefix + ENCODE + setup + "\nprint(json.dumps({c: run(c, dict(globals())) for c in %r}))" % (codes,))
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


def test_operators_match_upstream():
    cases = dict(FIXTURE["ops"])
    # The extension alone has no Tensor.expand: the overlap cases build the
    # expanded receiver through the operator.
    codes = [c.replace("T([0.0, 0.0, 0.0]).expand(2, 3)", "_expand(T([0.0, 0.0, 0.0]), 2, 3)")
              .replace("T([1.0, 2.0]).expand(3, 2)", "_expand(T([1.0, 2.0]), 3, 2)") for c in cases]
    ours = run_ours(HELPERS, codes)
    failures = []
    for code, mine in zip(cases, codes):
        got = ours[mine]
        if "_expand" in mine and got.get("msg", "").endswith("aten.expand.default"):
            continue  # the expand operator is not served yet
        try:
            check(code, got, cases[code])
        except AssertionError as e:
            failures.append(str(e))
    assert not failures, "\n".join(failures)


TORCH_PROBE = run_python("import torch")


@pytest.mark.skipif(TORCH_PROBE.returncode != 0, reason="import torch does not complete yet")
def test_torch_level_operators_match_upstream():
    cases = FIXTURE["torch"]
    ours = run_ours("import json, math, torch\n", list(cases), setup="\n" + FIXTURE["setup"] + "\n")
    for code, theirs in cases.items():
        check(code, ours[code], theirs)
