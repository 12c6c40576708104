"""A Python complex number as the scalar operand of an operator whose complex
side does not take it. Upstream computes some of these calls and refuses the
rest; the module either answers as upstream does or refuses the call as
unserved (NotImplementedError naming torch._C shim), never with a bare
TypeError, and where upstream refuses with NotImplementedError so does it."""
import pytest

from expr_oracle import close, ours, oracle_results

ENV = """
f = torch.tensor([1., 2.]); i = torch.tensor([1, 2]); z = torch.complex(f, -f)
mask = torch.tensor([True, False])
"""

OPERATIONS = {
    "clamp": "{t}.clamp({s})",
    "clamp_min": "torch.clamp_min({t}, {s})",
    "fmod": "{t}.fmod({s})",
    "remainder": "{t}.remainder({s})",
    "add": "{t} + {s}",
    "radd": "{s} + {t}",
    "sub": "{t} - {s}",
    "rsub": "torch.rsub({t}, {s})",
    "mul": "{t} * {s}",
    "div": "{t} / {s}",
    "rdiv": "{s} / {t}",
    "pow": "{t} ** {s}",
    "rpow": "{s} ** {t}",
    "eq": "{t} == {s}",
    "ne": "{t} != {s}",
    "lt": "{t} < {s}",
    "ge": "{t}.ge({s})",
    "floor_divide": "{t} // {s}",
    "where": "torch.where(mask, {t}, {s})",
    "fill": "{t}.clone().fill_({s})",
    "masked_fill": "{t}.masked_fill(mask, {s})",
    "lerp": "{t}.lerp({t}, {s})",
}
CASES = [pytest.param(expr.format(t=t, s=s), id=f"{name}-{t}-{s}")
         for name, expr in OPERATIONS.items() for t in ("f", "i", "z") for s in ("1j", "(2+0j)", "(0.5-1.5j)")]


@pytest.fixture(scope="module")
def upstream():
    return oracle_results(ENV, [p.values[0] for p in CASES])


@pytest.mark.parametrize("expr", CASES)
def test_complex_scalar_operand(upstream, expr):
    want, got = upstream[expr], ours(ENV, expr)
    assert not (got[0] == "err" and got[1] == "TypeError"), f"{expr}: bare TypeError {got}"
    if got[0] == "err" and got[1] == "NotImplementedError" and not (want[0] == "err" and want[1] == "NotImplementedError"):
        assert "torch._C shim" in got[2], f"{expr}: {got}"
        return
    if want[0] == "err":
        assert got[:2] == want[:2], f"{expr}\nours:     {got}\nupstream: {want}"
    else:
        assert close(got, want, 1e-6, 1e-6), f"{expr}\nours:     {got}\nupstream: {want}"
