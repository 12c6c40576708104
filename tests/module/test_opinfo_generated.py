"""Upstream's own operator sample inputs (opinfo_programs.py), replayed on
both sides: for every operator of upstream's test operator table whose
function we can name and whose samples serialise, a seeded draw of its
sample inputs in float32, float64, int64, bool and complex64 (and a few of
its error inputs).

Each call must give upstream's answer: a tensor with its dtype and shape,
its strides where upstream's result is dense (dimensions of size one
aside), and its values within upstream's own default tolerance for the
dtype (NaN where upstream has NaN, the infinities exactly, integers and
bools exactly); numbers by type and value; or, where upstream refuses, an
exception of the same type. A float64 call's gradients (of its first
result, for a cotangent of halves, with respect to its float64 tensor
arguments) are compared alike, but where the tape has no derivative rule
or refuses the case by name (counted apart). The calls our module refuses because its
tables do not serve them (a name, an overload, a dtype, a complex operand)
are listed in fixtures/opinfo_refused.txt and counted apart; a refusal of a
call not listed is a difference. Operators the fixture leaves out are
listed there with their reasons (opinfo_programs.SKIPPED and the
fixture's "left_out")."""
import math
import os

import pytest

from conftest import generated_comparison
from opinfo_programs import load, script
from program_draws import NO_RULE, REFUSED_BY_NAME

DRAWN = load()
# Operators whose results are not one answer, left out of the comparison.
NOT_UNIQUE = {
    "a decomposition is unique only up to signs or phases": (
        "linalg.eig", "linalg.eigh", "linalg.eigvals", "linalg.svd", "svd", "linalg.qr", "qr", "geqrf",
        "linalg.householder_product", "symeig", "lobpcg", "ormqr"),
}
_LEFT = {op for ops in NOT_UNIQUE.values() for op in ops}
CALLS = [c for c in DRAWN["calls"] if c["op"] not in _LEFT]

# Upstream's default tolerances of a comparison (rtol, atol) per dtype.
TOLERANCE = {"torch.float32": (1.3e-6, 1e-5), "torch.complex64": (1.3e-6, 1e-5), "torch.float64": (1e-7, 1e-7),
             "torch.complex128": (1e-7, 1e-7), "torch.float16": (1e-3, 1e-5), "torch.bfloat16": (1.6e-2, 1e-5)}


def _number(x):
    return float(x) if isinstance(x, str) else x


def _close(x, y, rtol, atol):
    x, y = _number(x), _number(y)
    if isinstance(x, list):
        return isinstance(y, list) and len(x) == len(y) and all(_close(a, b, rtol, atol) for a, b in zip(x, y))
    if isinstance(x, bool) or isinstance(y, bool) or not (isinstance(x, float) or isinstance(y, float)):
        return x == y and type(x) is type(y)
    if math.isnan(x) or math.isnan(y):
        return math.isnan(x) and math.isnan(y)
    if math.isinf(x) or math.isinf(y):
        return x == y
    return abs(x - y) <= atol + rtol * abs(y)


def _dense(shape, strides):
    """Whether a layout covers its storage without gaps or overlaps."""
    dims = sorted((s, n) for n, s in zip(shape, strides) if n != 1)
    expected = 1
    for s, n in dims:
        if s != expected:
            return False
        expected *= n
    return True


def alike(a, b):
    """Two described results alike (see the module's docstring)."""
    if a is None or b is None or a[0] in ("py", "exc", "harness") or b[0] in ("py", "exc", "harness"):
        if a and b and a[0] == b[0] == "py" and a[1] == b[1] and a[1] in ("float", "complex"):
            return _close(float(a[2]) if a[1] == "float" else a[2], float(b[2]) if b[1] == "float" else b[2],
                          1.3e-6, 1e-5) or a[2] == b[2]
        return a == b
    if a[0] == "seq" or b[0] == "seq":
        return a[0] == b[0] and len(a[1]) == len(b[1]) and all(alike(x, y) for x, y in zip(a[1], b[1]))
    if a[:2] != b[:2]:
        return False
    if 0 not in b[1] and _dense(b[1], b[2]) and [s for s, n in zip(a[2], a[1]) if n > 1] != \
            [s for s, n in zip(b[2], b[1]) if n > 1]:
        return False
    rtol, atol = TOLERANCE.get(b[0], (0.0, 0.0))
    return _close(a[3], b[3], rtol, atol)


def refused(answer):
    """Whether an answer of ours is its refusal of what the tables do not
    serve: the standard wording, or a NotImplementedError naming this module."""
    return answer[0] in ("exc", "harness") and (any(w in answer[2] for w in REFUSED_BY_NAME) or (
        answer[1] == "NotImplementedError" and ("torch._C shim" in answer[2] or "this shim" in answer[2])))


def _key(call):
    return call["op"], call.get("dtype", "error")


def _listed():
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "opinfo_refused.txt")) as f:
        return {tuple(line.split()[:1]) + (d,) for line in f if line.strip() and not line.startswith("#")
                for d in line.split()[1:]}


LISTED = _listed()


def kind_of(call, ours, theirs):
    """equal | both-refuse | refused-by-name (a listed call) | no-rule | different."""
    (head, grads), (their_head, their_grads) = ours, theirs
    if refused(head):
        return "refused-by-name" if _key(call) in LISTED else "different"
    if head[0] in ("exc", "harness") or their_head[0] in ("exc", "harness"):
        return "both-refuse" if head[:2] == their_head[:2] and head[0] == "exc" else "different"
    if not alike(head, their_head):
        return "different"
    if grads and grads[0] == "exc" and (NO_RULE in grads[2] or refused(grads) or (
            grads[1] == "NotImplementedError" and grads[2].startswith("torch._C tape"))):
        return "no-rule"
    if grads is None or their_grads is None or grads[0] == "exc" or their_grads[0] == "exc":
        return "equal" if (grads or [None])[:2] == (their_grads or [None])[:2] else "different"
    return "equal" if alike(grads, their_grads) else "different"


# Calls whose difference is known and not yet mended ((operator, dtype or
# "error"): why).
KNOWN_CALLS = {}
KNOWN = {i: KNOWN_CALLS[_key(c)] for i, c in enumerate(CALLS) if _key(c) in KNOWN_CALLS}

(answers, test_generated_calls_reach_every_class_of_answer,
 test_opinfo_sample_matches_upstream) = generated_comparison(
    CALLS, script, kind_of, ("equal", "both-refuse", "refused-by-name", "no-rule"),
    len(CALLS) // 4, 20, lambda c: "-".join(_key(c)), known=KNOWN)


def test_listed_refusals_are_drawn_calls():
    """The list of refused calls names only calls the fixture holds."""
    assert LISTED <= {_key(c) for c in DRAWN["calls"]}
