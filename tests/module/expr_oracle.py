"""Evaluates a table of Python expressions here and under upstream torch in one
batched oracle process, and compares values, dtypes, shapes and errors."""
import json
import math

from conftest import run_oracle, without_nan_signs

SHOW = r'''
import json, torch
def show(t):
    if isinstance(t, (tuple, list)) and t and isinstance(t[0], torch.Tensor):
        return ["seq", [show(x) for x in t]]
    if not isinstance(t, torch.Tensor):
        return ["py", repr(t)]
    flat = torch.view_as_real(t) if t.is_complex() else t
    vals = flat.double().reshape(-1).tolist() if flat.dtype != torch.bool else flat.reshape(-1).tolist()
    return ["t", str(t.dtype), list(t.shape), vals]
def evaluate(env_code, exprs):
    env = {"torch": torch}
    exec(env_code, env)
    out = {}
    for e in exprs:
        try:
            out[e] = show(eval(e, env))
        except Exception as ex:
            out[e] = ["err", type(ex).__name__, str(ex)]
    return out
'''


def oracle_results(env_code, exprs):
    code = SHOW + f"\nprint(json.dumps(evaluate({env_code!r}, {list(exprs)!r})))\n"
    return json.loads(run_oracle(code).strip().splitlines()[-1])


def ours(env_code, expr):
    ns = {}
    exec(SHOW, ns)
    return ns["evaluate"](env_code, [expr])[expr]


def close(a, b, rtol, atol):
    if a[0] != b[0]:
        return False
    if a[0] == "seq":
        return len(a[1]) == len(b[1]) and all(close(x, y, rtol, atol) for x, y in zip(a[1], b[1]))
    if a[0] == "err":
        return a[1] == b[1] and without_nan_signs(a[2]) == without_nan_signs(b[2])
    if a[0] != "t":
        return a == b
    if a[1:3] != b[1:3] or len(a[3]) != len(b[3]):
        return False
    for x, y in zip(a[3], b[3]):
        if isinstance(x, bool) or isinstance(y, bool):
            if x != y:
                return False
        elif math.isnan(x) or math.isnan(y):
            if not (math.isnan(x) and math.isnan(y)):
                return False
        elif not math.isclose(x, y, rel_tol=rtol, abs_tol=atol):
            return False
    return True


def check(env_code, expr, expected, rtol=1e-5, atol=1e-5):
    got = ours(env_code, expr)
    assert close(got, expected, rtol, atol), f"{expr}\nours:     {got}\nupstream: {expected}"


def expr_params(*exprs):
    """pytest params of expressions, each its own id (the cases of upstream_table)."""
    import pytest
    return [pytest.param(e, id=e) for e in exprs]


def upstream_table(env_code, cases, rtol=1e-5, atol=1e-5, fixture="upstream"):
    """The module-scoped fixture named `fixture` (all `cases` evaluated in one
    oracle process) and the test comparing each case with it; a test module
    binds them to its own names (a second table in one module takes another
    fixture name):
        upstream, test_against_upstream = upstream_table(ENV, CASES)"""
    import pytest

    @pytest.fixture(scope="module", name=fixture)
    def upstream_fixture():
        return oracle_results(env_code, [p.values[0] for p in cases])

    @pytest.mark.parametrize("expr", cases)
    def test_against_upstream(request, expr):
        check(env_code, expr, request.getfixturevalue(fixture)[expr], rtol=rtol, atol=atol)

    return upstream_fixture, test_against_upstream


def check_raises(env_code, expr, kind, text):
    """Our evaluation of `expr` raises `kind` with `text` in its message."""
    import pytest
    import torch
    env = {"torch": torch}
    exec(env_code, env)
    with pytest.raises(kind) as e:
        eval(expr, env)
    assert text in str(e.value)
