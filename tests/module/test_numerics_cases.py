"""Edge cases of sums, powers, running sums, index addition, special
functions and refusals, each against upstream: values (by their repr, so
signs of zero and NaN count), dtype, shape, strides and exception type.
The values chosen here have one right answer on every processor."""
import json
import math
from fractions import Fraction

import numpy as np
import pytest

from conftest import ours_and_oracle_json, run_python

MAX64 = "1.7976931348623157e308"

CASES = [
    # Sums round a nearly exact total once; a mean divides by its count.
    pytest.param("torch.tensor([32767.] * 1000).sum()", id="sum-32767x1000"),
    pytest.param("torch.tensor([32767] * 1000, dtype=torch.int16).mean(dtype=torch.float32)", id="mean-int16-float32"),
    pytest.param("torch.tensor([1.] * 10 + [0.] * 2).mean()", id="mean-divides"),
    pytest.param("torch.tensor([1.] * 10 + [0.] * 2).reshape(4, 3).t().mean(1)", id="mean-divides-strided"),
    pytest.param("torch.tensor([-0.0, -0.0]).sum()", id="sum-negative-zeros"),
    pytest.param("torch.empty(0, 3).mean(0)", id="mean-of-nothing"),
    pytest.param("torch.tensor([1e308, 1e308, -1e308], dtype=torch.float64).sum()", id="sum-overflow-f64"),
    pytest.param("torch.tensor([float('inf'), 1.0, float('nan')], dtype=torch.float64).sum()", id="sum-nan-f64"),
    pytest.param("torch.tensor([float('inf'), 1.0, 2.0], dtype=torch.float64).reshape(3, 1).sum(0)", id="sum-inf-f64"),
    # Powers near the largest double.
    pytest.param(f"torch.tensor([{MAX64}], dtype=torch.float64) ** 1", id="pow-max-1"),
    pytest.param(f"torch.pow(torch.tensor([{MAX64}], dtype=torch.float64), 0.9999999999999998)", id="pow-max-below-1"),
    pytest.param(f"torch.pow(torch.tensor([{MAX64}] * 3, dtype=torch.float64), "
                 "torch.tensor([1.0, 1.0000000000000002, 2.0], dtype=torch.float64))", id="pow-max-tensor-exponents"),
    pytest.param("torch.tensor([3.4028234663852886e38]) ** 1", id="pow-max-f32"),
    # dtype= converts the input first.
    pytest.param("torch.tensor([70000, -70000, 5]).sum(dtype=torch.float16)", id="sum-dtype-half"),
    pytest.param("torch.tensor([70000, -70000, 5]).cumsum(0, dtype=torch.float16)", id="cumsum-dtype-half"),
    pytest.param("torch.tensor([16777217, 1, -16777216]).cumsum(0, dtype=torch.bfloat16)", id="cumsum-dtype-bf16"),
    pytest.param("torch.tensor([0.1, 0.2, 0.3], dtype=torch.float64).cumsum(0, dtype=torch.float32)", id="cumsum-f64-to-f32"),
    pytest.param("torch.tensor([2049., 1., 1.]).half().cumsum(0)", id="cumsum-half-in-float32"),
    pytest.param("torch.tensor([70000., 2.]).prod(dtype=torch.float16)", id="prod-dtype-half"),
    # The mean of var_mean does not overflow where it is finite.
    pytest.param("torch.var_mean(torch.tensor([1.7e308, 1.7e308, 0.0], dtype=torch.float64))", id="var-mean-overflow"),
    pytest.param("torch.var_mean(torch.tensor([1.7e308] * 4, dtype=torch.float64))", id="var-mean-constant"),
    pytest.param("torch.var_mean(torch.tensor([[1.7e308, 1.7e308], [1.0, 3.0]], dtype=torch.float64), 1)",
                 id="var-mean-rows"),
    # Half-precision index_add_: float32 sums along the first or last
    # dimension of a tensor of rank 2 or more, rounding after each step
    # otherwise (and with a scale).
    pytest.param("torch.zeros(1, 2, dtype=torch.half).index_add_(0, torch.zeros(3000, dtype=torch.long), "
                 "torch.full((3000, 2), 1.1, dtype=torch.half))", id="index-add-half-dim0"),
    pytest.param("torch.zeros(1, 2, dtype=torch.bfloat16).index_add_(0, torch.zeros(3000, dtype=torch.long), "
                 "torch.full((3000, 2), 1.1, dtype=torch.bfloat16))", id="index-add-bf16-dim0"),
    pytest.param("torch.zeros(2, 1, dtype=torch.half).index_add_(1, torch.zeros(3000, dtype=torch.long), "
                 "torch.full((2, 3000), 1.1, dtype=torch.half))", id="index-add-half-last"),
    pytest.param("torch.zeros(1, dtype=torch.half).index_add_(0, torch.zeros(3000, dtype=torch.long), "
                 "torch.full((3000,), 1.1, dtype=torch.half))", id="index-add-half-1d"),
    pytest.param("torch.zeros(2, 1, 3, dtype=torch.half).index_add_(1, torch.zeros(3000, dtype=torch.long), "
                 "torch.full((2, 3000, 3), 1.1, dtype=torch.half))", id="index-add-half-middle"),
    pytest.param("torch.ones(1, 1, dtype=torch.bfloat16).index_add(0, torch.zeros(50, dtype=torch.long), "
                 "torch.linspace(-3, 7, 50).reshape(50, 1).bfloat16(), alpha=0.1)", id="index-add-bf16-alpha"),
    # Special functions.
    pytest.param("torch.erfinv(torch.tensor([-0.13790773974381243], dtype=torch.float64))", id="erfinv-f64"),
    pytest.param("torch.erfinv(torch.tensor([-0.0, 0.0]))", id="erfinv-zeros-f32"),
    pytest.param("torch.erfinv(torch.tensor([-0.0, 0.0], dtype=torch.float64))", id="erfinv-zeros-f64"),
    pytest.param("torch.i0(torch.tensor([-1.784733e-07, 0.0]))", id="i0-near-zero"),
    # Signs of zero.
    pytest.param("torch.tensor([-0.0, 1.0]).cumsum(0)", id="cumsum-leading-negative-zero"),
    pytest.param("torch.tensor([[-0.0], [2.0]], dtype=torch.float64).cumsum(0)", id="cumsum-negative-zero-f64"),
    pytest.param("torch.tensor([-0.0, 1.0]).cumprod(0)", id="cumprod-negative-zero"),
    pytest.param("torch.einsum('i,j->ij', torch.tensor([0.]), torch.tensor([-1.]))", id="einsum-outer-negative-zero"),
    pytest.param("torch.einsum('bi,bj->bij', torch.tensor([[0., 2.]]), torch.tensor([[-1., 3.]]))",
                 id="einsum-batched-outer"),
    pytest.param("torch.einsum('ij,jk->ik', torch.tensor([[0.]]), torch.tensor([[-1.]]))", id="einsum-size-one-sum"),
    # Refusals, and empty integer softmax.
    pytest.param("torch.diff(torch.tensor(1), n=0)", id="diff-0dim-n0"),
    pytest.param("torch.diff(torch.tensor(1), n=-1)", id="diff-0dim-negative-n"),
    pytest.param("torch.diff(torch.tensor([1, 2, 4]), n=0, prepend=torch.tensor([5]))", id="diff-n0-prepend"),
    pytest.param("torch.all(torch.ones(2, 3), dim=(0, -2))", id="all-repeated-dim"),
    pytest.param("torch.any(torch.ones(2, 3), dim=(1, 1))", id="any-repeated-dim"),
    pytest.param("torch.softmax(torch.empty(0, 3, dtype=torch.int32), 1)", id="softmax-empty-int"),
    pytest.param("torch.log_softmax(torch.empty(0, 3, dtype=torch.int64), 0)", id="log-softmax-empty-int"),
    pytest.param("torch._safe_softmax(torch.empty(2, 0, dtype=torch.bool), 1)", id="safe-softmax-empty-bool"),
    pytest.param("torch.softmax(torch.ones(2, dtype=torch.int32), 0)", id="softmax-int-refused"),
]

SCRIPT = r'''
import json, torch
def describe(f):
    try:
        r = f()
    except Exception as e:
        return [type(e).__name__, str(e)]
    rs = r if isinstance(r, tuple) else (r,)
    return [[list(t.shape), list(t.stride()), str(t.dtype), [repr(v) for v in t.flatten().tolist()]] for t in rs]
print(json.dumps([describe(lambda: eval(e)) for e in EXPRS]))
'''


@pytest.fixture(scope="module")
def answers():
    exprs = [p.values[0] for p in CASES]
    return ours_and_oracle_json("EXPRS = %r\n" % (exprs,) + SCRIPT)


# Cases where upstream's value is off and ours is the closer one: the true
# values (float64 or exact fractions), against which ours must be at least
# as close as upstream's, everything else equal.
TRUE_VALUES = {
    "sum-32767x1000": [32767000],
    "mean-int16-float32": [32767],
    "var-mean-overflow": [math.inf, Fraction(1.7e308) * 2 / 3],
    "i0-near-zero": [1 + Fraction(float(np.float32(-1.784733e-07))) ** 2 / 4, 1],
}


def distance(value, true):
    v = float(value)
    if math.isinf(true) or not math.isfinite(v):
        return 0 if v == true else math.inf
    return abs(Fraction(v) - Fraction(true))


@pytest.mark.parametrize("i", [pytest.param(i, id=p.id) for i, p in enumerate(CASES)])
def test_matches_upstream(answers, i):
    ours, theirs = answers
    true = TRUE_VALUES.get(CASES[i].id)
    if true is None:
        assert ours[i] == theirs[i]
        return
    assert [t[:3] for t in ours[i]] == [t[:3] for t in theirs[i]]
    mine = [v for t in ours[i] for v in t[3]]
    up = [v for t in theirs[i] for v in t[3]]
    assert len(mine) == len(up) == len(true)
    for m, u, t in zip(mine, up, true):
        assert distance(m, t) <= distance(u, t), (m, u, t)


@pytest.mark.parametrize("dtype", ["int8", "int16", "int32"])
def test_integer_accumulation_of_out_of_range_floats_saturates(dtype):
    """cumsum and prod with an integer dtype convert the floats first, as
    .to() does (saturating; upstream's conversion is undefined there), then
    accumulate in the integer type."""
    code = (f"import json, torch\nx = torch.tensor([3e38, 1.0, -3e38, 2.0])\nd = torch.{dtype}\n"
            "print(json.dumps([x.cumsum(0, dtype=d).tolist(), x.to(d).cumsum(0, dtype=d).tolist(), "
            "x.prod(dtype=d).item(), x.to(d).prod(dtype=d).item(), str(x.cumsum(0, dtype=d).dtype)]))")
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    ours = json.loads(r.stdout.strip().splitlines()[-1])
    assert ours[0] == ours[1] and ours[2] == ours[3] and ours[4] == f"torch.{dtype}"
