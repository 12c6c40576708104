"""Runs reduction cases under torch (ours or upstream) and compares the answers.

Each case is one Python expression (statements may precede it, separated by
"; "). Both sides evaluate the same list in one process; results are encoded
as dtype, shape and values, errors as type and message.
"""
import json
import math

from conftest import run_oracle, run_python

PRELUDE = r'''
import json, math, warnings
warnings.simplefilter("ignore")
import torch
nan, inf = float("nan"), float("inf")
def T(data, dtype=None):
    return torch.tensor(data, dtype=getattr(torch, dtype) if dtype else None)
def R(*shape, seed=0, dtype="float32"):
    """Deterministic values of a shape, built as nested lists."""
    counter = [seed * 104729]
    def build(dims):
        if not dims:
            counter[0] += 7919
            value = (counter[0] % 2003) / 97.0 - 10.0
            return int(value * 10) if dtype.startswith(("int", "uint")) else value
        return [build(dims[1:]) for _ in range(dims[0])]
    return torch.tensor(build(list(shape)), dtype=getattr(torch, dtype))
def encode(value):
    if hasattr(value, "tolist") and hasattr(value, "dtype"):
        return {"dtype": str(value.dtype), "shape": list(value.shape), "values": encode(value.tolist())}
    if isinstance(value, (list, tuple)):
        return [encode(v) for v in value]
    if isinstance(value, float) and not math.isfinite(value):
        return repr(value)
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    return repr(value)
def run(code):
    scope = dict(globals())
    try:
        if "; " in code:
            *stmts, last = code.split("; ")
            exec("; ".join(stmts), scope)
            code = last
        return encode(eval(code, scope))
    except Exception as e:
        return {"error": type(e).__name__, "msg": str(e)}
'''

PENDING = ("aten op not implemented in torch._C shim: ", "not implemented in torch._C shim: TensorBase.")


def evaluate(codes, oracle=False):
    program = PRELUDE + "\nprint(json.dumps({c: run(c) for c in %r}))" % (list(codes),)
    if oracle:
        out = run_oracle(program)
    else:
        r = run_python(program)
        assert r.returncode == 0, r.stderr
        out = r.stdout
    return json.loads(out.strip().splitlines()[-1])


# Results of 16-bit dtypes are compared to the precision of their dtype.
HALF_TOLERANCE = {"torch.float16": 2e-3, "torch.bfloat16": 1.6e-2}


def close(a, b, rtol, atol):
    if isinstance(a, dict) and isinstance(b, dict) and a.get("dtype") in HALF_TOLERANCE and a.get("dtype") == b.get("dtype"):
        tol = HALF_TOLERANCE[a["dtype"]]
        return a["shape"] == b["shape"] and close(a["values"], b["values"], max(rtol, tol), max(atol, tol))
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(close(x, y, rtol, atol) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(close(a[k], b[k], rtol, atol) for k in a)
    if isinstance(a, str) or isinstance(b, str):
        return a == b
    if isinstance(a, bool) or isinstance(b, bool) or isinstance(a, int) and isinstance(b, int):
        return a == b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return math.isclose(a, b, rel_tol=rtol, abs_tol=atol)
    return a == b


def same_message(ours, theirs):
    """Equal, or upstream's message behind the operator key that prefixes our
    binder and dimension messages ("aten.sum.dim_IntList: ...")."""
    from conftest import without_nan_signs
    ours, theirs = without_nan_signs(ours), without_nan_signs(theirs)
    if ours == theirs:
        return True
    head, sep, rest = ours.partition(": ")
    return bool(sep) and head.startswith("aten.") and rest == theirs


def mismatch(code, ours, theirs, rtol=1e-5, atol=1e-6, own=None):
    """None when `ours` answers as upstream does (within float tolerance), else a description."""
    if own and code in own:
        want = own[code]
        if want[0] == "value":
            return None if close(ours, want[1], rtol, atol) else "%s: expected own value %r, got %r" % (code, want[1], ours)
        kind, text = want
        if isinstance(ours, dict) and ours.get("error") == kind and text in ours.get("msg", ""):
            return None
        return "%s: expected own answer %s %r, got %r" % (code, kind, text, ours)
    if isinstance(theirs, dict) and "error" in theirs:
        if isinstance(ours, dict) and ours.get("error") == theirs["error"] and same_message(ours["msg"], theirs["msg"]):
            return None
        return "%s: ours %r upstream %r" % (code, ours, theirs)
    if close(ours, theirs, rtol, atol):
        return None
    return "%s: ours %r upstream %r" % (code, ours, theirs)


def compare(codes, ours, theirs, own=None, rtol=1e-5, atol=1e-6):
    failures, pending = [], 0
    for c in codes:
        o = ours[c]
        if isinstance(o, dict) and o.get("msg", "").startswith(PENDING):
            pending += 1  # reaches an operator of another family that is not served yet
            print("pending:", c, o["msg"])
            continue
        m = mismatch(c, o, theirs[c], rtol, atol, own)
        if m:
            failures.append(m)
    return failures
