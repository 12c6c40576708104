"""Python scalars, numpy scalars and zero-dimensional tensors as operands,
against upstream: float16/bfloat16 results computed in float32 and rounded
once, alpha range checks, the kinds numpy's scalars read as, lerp's weights,
fill values, index assignment and integer floor division by a big scalar."""
import functools
import json

import pytest

from conftest import ours_and_oracle_json, run_python

PRELUDE = r'''
import json, warnings
import numpy as np
import torch
warnings.simplefilter("ignore")

def describe(f):
    try:
        r = f()
    except Exception as e:
        return ["exc", type(e).__name__]
    if isinstance(r, torch.Tensor):
        return [str(r.dtype), list(r.shape), [repr(float(x)) for x in r.detach().double().flatten().tolist()]]
    return ["py", type(r).__name__]

def setitem(t, index, value):
    t[index] = value
    return t

h = lambda: torch.tensor([.33, -2.5, 3., 1000.], dtype=torch.float16)
b = lambda: torch.tensor([3., .33, -2.5, 7.], dtype=torch.bfloat16)
f = lambda: torch.tensor([1., 2., 3.])
u8 = lambda: torch.tensor([1, 2, 3], dtype=torch.uint8)
mask = torch.tensor([True, False])
'''

CASES = [
    # float16/bfloat16 meeting a scalar: computed in float32, rounded once
    pytest.param("b() * torch.tensor(1.00390625)", id="bf16-times-0d-f32"),
    pytest.param("h() * torch.tensor(-70000.)", id="f16-times-0d-f32-beyond-range"),
    pytest.param("torch.tensor(-70000.) * h()", id="0d-f32-times-f16-left"),
    pytest.param("h() * torch.tensor(-70000., dtype=torch.float64)", id="f16-times-0d-f64"),
    pytest.param("torch.tensor(.1, dtype=torch.float16) * torch.tensor(70000, dtype=torch.int32)", id="0d-f16-times-0d-i32"),
    pytest.param("h() / torch.tensor(70000.)", id="f16-over-0d-f32"),
    pytest.param("torch.tensor([1000.], dtype=torch.float16).div_(torch.tensor(70000.))", id="f16-div_-0d-f32"),
    pytest.param("h().mul_(torch.tensor(1.0009765625 * 1.0005))", id="f16-mul_-0d-f32"),
    pytest.param("b().mul(1.00390625)", id="bf16-mul-python"),
    pytest.param("torch.tensor([1e-38], dtype=torch.bfloat16) / 1e-40", id="bf16-over-subnormal"),
    pytest.param("b() / 0.3", id="bf16-over-0.3"),
    pytest.param("h().div_(0.3)", id="f16-div_-0.3"),
    # alpha
    pytest.param("torch.tensor([1.], dtype=torch.float16).add(h()[:1], alpha=70000.)", id="alpha-beyond-f16"),
    pytest.param("torch.add(u8(), u8(), alpha=-1)", id="alpha-negative-u8"),
    pytest.param("torch.sub(u8(), u8(), alpha=-3)", id="alpha-negative-u8-sub"),
    pytest.param("torch.add(u8(), u8(), alpha=300)", id="alpha-beyond-u8"),
    pytest.param("torch.add(u8(), 2, alpha=-1)", id="alpha-negative-u8-scalar"),
    pytest.param("torch.tensor([1, 2], dtype=torch.int32).sub(torch.tensor(3., dtype=torch.float16), alpha=70000)", id="alpha-beyond-promoted-f16"),
    # numpy scalars as operands
    pytest.param("torch.tensor([True, False]) == np.bool_(True)", id="np-bool-eq-bool"),
    pytest.param("f() != np.bool_(True)", id="np-bool-ne-float"),
    pytest.param("f() + np.bool_(True)", id="np-bool-add"),
    pytest.param("torch.tensor([1, 2], dtype=torch.int32) + np.bool_(True)", id="np-bool-add-int"),
    pytest.param("f() < np.bool_(True)", id="np-bool-lt"),
    pytest.param("b() - np.bool_(True)", id="np-bool-sub-bf16"),
    pytest.param("torch.where(mask, torch.tensor([1, 2], dtype=torch.int32), np.int8(-3))", id="where-np-int8"),
    pytest.param("torch.where(mask, np.int64(7), np.int64(8))", id="where-np-int64-pair"),
    pytest.param("torch.where(mask, torch.tensor([1, 2], dtype=torch.int32), np.bool_(True))", id="where-np-bool"),
    pytest.param("torch.full((2,), np.bool_(True))", id="full-np-bool"),
    # index assignment and fills
    pytest.param("setitem(torch.zeros(3, dtype=torch.int32), 0, np.float32(2.7))", id="assign-np-f32-into-int"),
    pytest.param("setitem(torch.zeros(3, dtype=torch.float16), 1, np.float16(.5))", id="assign-np-f16-into-f16"),
    pytest.param("setitem(torch.zeros(3), 1, np.bool_(True))", id="assign-np-bool"),
    pytest.param("setitem(torch.zeros(3), 1, np.complex64(.5))", id="assign-np-c64"),
    pytest.param("setitem(torch.zeros(3, dtype=torch.float64), 1, np.float64(.5))", id="assign-np-f64"),
    pytest.param("setitem(torch.zeros(2, dtype=torch.uint8), 0, np.int8(-3))", id="assign-np-int8-wraps"),
    pytest.param("torch.zeros(2, dtype=torch.uint8).fill_(np.int8(-3))", id="fill-np-int8-wraps"),
    pytest.param("setitem(torch.zeros(3), torch.tensor([True, False, True]), torch.tensor(7))", id="mask-assign-0d-int"),
    pytest.param("setitem(torch.zeros(3), torch.tensor([True, False, True]), torch.tensor([7.], dtype=torch.float64))", id="mask-assign-f64"),
    pytest.param("setitem(torch.zeros(3), torch.tensor([0, 2]), torch.tensor(7))", id="index-assign-other-dtype"),
    pytest.param("setitem(torch.zeros(3, 2), 1, torch.tensor([7.]))", id="assign-drops-leading-ones"),
    pytest.param("setitem(torch.zeros(3, 2), slice(0, 2), torch.ones(1, 2))", id="assign-slice-broadcast"),
    pytest.param("torch.empty(3, 0).view(torch.float64)", id="view-empty-as-wider"),
    pytest.param("torch.empty(0, 4).view(torch.float64)", id="view-empty-rows-as-wider"),
    # a bool divisor promotes
    pytest.param("torch.tensor([1.5, 2.]) % torch.tensor(True)", id="remainder-bool-0d"),
    pytest.param("torch.fmod(torch.tensor([1.5, 2.]), torch.tensor([True, True]))", id="fmod-bool"),
    pytest.param("torch.div(torch.tensor([1.5, 2.]), torch.tensor([True]), rounding_mode='floor')", id="div-floor-bool"),
    pytest.param("torch.div(torch.tensor([3, 2]), torch.tensor([True]), rounding_mode='trunc')", id="div-trunc-int-bool"),
    pytest.param("torch.tensor([True, False]) % torch.tensor([True, True])", id="remainder-bool-bool"),
    pytest.param("torch.full((2,), torch.tensor(3))", id="full-0d-int"),
    pytest.param("torch.full((2,), torch.tensor(True))", id="full-0d-bool"),
    pytest.param("torch.full((2,), torch.tensor(2.5, dtype=torch.float64))", id="full-0d-f64"),
    pytest.param("torch.full((2,), 2**63, dtype=torch.float64)", id="full-big-int-f64"),
    pytest.param("torch.tensor(np.bool_(True), dtype=torch.int8)", id="tensor-np-bool-as-int8"),
    pytest.param("torch.tensor([1]).new_tensor(np.bool_(True))", id="new_tensor-np-bool"),
    pytest.param("torch.tensor(np.bool_(True), dtype=torch.float32)", id="tensor-np-bool-as-float"),
    # losses' value and dtype checks
    pytest.param("torch.nn.CrossEntropyLoss(label_smoothing=1.5)(torch.tensor([[1., 2., 3.]]), torch.tensor([2]))", id="ce-smoothing-above-1"),
    pytest.param("torch.nn.CrossEntropyLoss(label_smoothing=-0.5)(torch.tensor([[1., 2., 3.]]), torch.tensor([2]))", id="ce-smoothing-negative"),
    pytest.param("torch.nn.functional.mse_loss(torch.tensor([1, 2]), torch.tensor([1, 3]))", id="mse-int64"),
    pytest.param("torch.nn.functional.mse_loss(torch.tensor([True]), torch.tensor([False]))", id="mse-bool"),
    # Python ints beyond int64
    pytest.param("torch.full((2,), 2**63)", id="full-2**63"),
    pytest.param("torch.full((2,), 2**63, dtype=torch.bool)", id="full-2**63-bool"),
    pytest.param("torch.full((2,), 2**64, dtype=torch.float32)", id="full-2**64"),
    pytest.param("torch.full_like(torch.tensor([1, 2]), -2**63 - 1)", id="full_like-below-int64"),
    pytest.param("torch.tensor([1, 2]).new_full((2,), -2**63 - 1)", id="new_full-below-int64"),
    pytest.param("torch.tensor([1, 2]).fill_(2**63)", id="fill_-int-2**63"),
    pytest.param("torch.tensor([1.]).fill_(2**63)", id="fill_-float-2**63"),
    pytest.param("torch.where(torch.tensor([True]), torch.tensor([1]), 2**63)", id="where-2**63"),
    # integer floor division by a scalar beyond the type
    pytest.param("torch.tensor([-7, 0, 100], dtype=torch.int8) // 300", id="floordiv-wraps"),
    pytest.param("torch.tensor([-7, 0, 100], dtype=torch.int8) // 2**40", id="floordiv-wraps-to-zero"),
    pytest.param("torch.tensor([-7, 0, 100], dtype=torch.int16) // -70000", id="floordiv-i16"),
    # lerp
    pytest.param("f().lerp_(f() * 2, torch.tensor(3, dtype=torch.uint8))", id="lerp_-0d-u8-weight"),
    pytest.param("f().lerp(f() * 2, torch.tensor(0.3, dtype=torch.float64))", id="lerp-0d-f64-weight"),
    pytest.param("f().lerp_(f() * 2, torch.tensor([.5, .5, .5], dtype=torch.float64))", id="lerp_-weight-dtype"),
    pytest.param("f().lerp(f().double(), .5)", id="lerp-end-dtype"),
    pytest.param("torch.tensor([1, 2]).lerp_(torch.tensor([3, 4]), .5)", id="lerp_-int"),
    pytest.param("torch.tensor([1, 2]).lerp(torch.tensor([3, 4]), torch.tensor([1, 1]))", id="lerp-int-tensor-weight"),
    pytest.param("f().lerp_(f() * 2, 1e300)", id="lerp_-weight-beyond-f32"),
    pytest.param("f().lerp(f() * 2, 2**70)", id="lerp-weight-beyond-int64"),
    pytest.param("f().lerp_(f() * 2, np.float32(.75))", id="lerp_-np-weight"),
    pytest.param("b().lerp_(b() * 3, .3)", id="lerp_-bf16-small"),
    pytest.param("b().lerp(b() * 3, .7)", id="lerp-bf16-large"),
    pytest.param("h().lerp(h() * 3, torch.tensor([.2, .7, .4, .9], dtype=torch.float16))", id="lerp-f16-tensor-weight"),
]


@functools.lru_cache(maxsize=1)
def _answers():
    codes = [p.values[0] for p in CASES]
    code = PRELUDE + "codes = " + json.dumps(codes) + "\n" + \
        "print(json.dumps([describe(lambda c=c: eval(c)) for c in codes]))\n"
    ours, theirs = ours_and_oracle_json(code)
    return dict(zip(codes, zip(ours, theirs)))


@pytest.mark.parametrize("expr", CASES)
def test_scalar_operand_matches_upstream(expr):
    ours, theirs = _answers()[expr]
    assert ours == theirs, expr


@pytest.mark.parametrize("form", [
    pytest.param("f() * {}", id="mul"),
    pytest.param("f().add_({})", id="add_"),
    pytest.param("f() == {}", id="eq"),
])
def test_numpy_complex_scalar_is_refused_as_a_complex_one(form):
    # Complex scalars are refused as unserved calls; numpy's complex128 (a
    # complex) and complex64 are refused alike instead of losing their
    # imaginary part.
    code = PRELUDE + "print(json.dumps([describe(lambda: {}) for value in ((1 - 2j), np.complex128(1 - 2j), np.complex64(1 - 2j))]))".format(form.format("value"))
    r = run_python(code)
    assert r.returncode == 0, r.stderr[-2000:]
    assert json.loads(r.stdout.strip().splitlines()[-1]) == [["exc", "NotImplementedError"]] * 3


# A fixed-seed generated comparison: tensor dtypes x scalar kinds x operator
# forms, value bits, dtype and exception type against upstream.
GENERATED = PRELUDE + r'''
import random
random.seed(20261214)
dtypes = [torch.float16, torch.bfloat16, torch.float32, torch.float64, torch.uint8, torch.int8, torch.int32, torch.int64]
values = [0.33, -2.5, 3.0, 1000.0, 1e-3, 7.0]
scalars = [1.00390625, -70000.0, 70000.0, 3, -3, 300, 0.1, 1e-40, True, 2, 65536.0, 0.3]
makers = {
    "py": lambda v: v,
    "t-f32": lambda v: torch.tensor(v, dtype=torch.float32),
    "t-f64": lambda v: torch.tensor(v, dtype=torch.float64),
    "t-i32": lambda v: torch.tensor(int(v), dtype=torch.int32),
    "t-i64": lambda v: torch.tensor(int(v)),
    "t-f16": lambda v: torch.tensor(v, dtype=torch.float16),
    "np-f64": lambda v: np.float64(v),
    "np-f32": lambda v: np.float32(v),
    "np-i64": lambda v: np.int64(int(v)),
    "np-i8": lambda v: np.int8(int(v) % 100),
    "np-bool": lambda v: np.bool_(v),
}
forms = {
    "add": lambda t, s, a: t + s, "sub": lambda t, s, a: t - s, "mul": lambda t, s, a: t * s,
    "div": lambda t, s, a: t / s, "radd": lambda t, s, a: s + t, "rmul": lambda t, s, a: s * t,
    "rsub": lambda t, s, a: s - t, "rdiv": lambda t, s, a: s / t,
    "add_": lambda t, s, a: t.add_(s), "sub_": lambda t, s, a: t.sub_(s), "div_": lambda t, s, a: t.div_(s),
    "add-alpha": lambda t, s, a: torch.add(t, s, alpha=a), "sub_-alpha": lambda t, s, a: t.sub_(s, alpha=a),
    "eq": lambda t, s, a: t == s, "lt": lambda t, s, a: t < s, "rem": lambda t, s, a: t % s,
}
rows = []
for _ in range(300):
    dt, kind, v, form, alpha = (random.choice(dtypes), random.choice(list(makers)), random.choice(scalars),
                                random.choice(list(forms)), random.choice([1, 2, -3, 0.5, 70000.0, 300]))
    case = [str(dt), kind, repr(v), form, repr(alpha)]
    rows.append([case, describe(lambda: forms[form](torch.tensor(values, dtype=dt), makers[kind](v), alpha))])
print(json.dumps(rows))
'''


def test_generated_scalar_operands_match_upstream():
    ours, theirs = ours_and_oracle_json(GENERATED)
    differ = [(case, mine, want) for (case, mine), (_, want) in zip(ours, theirs) if mine != want]
    assert not differ, "\n".join(str(d) for d in differ[:20])
