"""Powers with a tensor of exponents against upstream: a tensor to a tensor
(broadcast, promoted, strided, one tensor as both sides) and a scalar to a
tensor, over negative bases with integer and fractional exponents, zeros of
both signs to negative powers, infinities, NaN, one to NaN, minus one to
infinity and huge exponents. float32 and float64 results within one unit in
the last place of upstream's (both sides use a 1-ulp vector power), NaN where
upstream has NaN, dtypes and shapes equal."""
import json

import pytest
import torch  # noqa: F401  (the module under test, for the expressions)

from conftest import run_oracle

EDGE_BASES = [-3.5, -2.0, -1.0, -0.75, -0.0, 0.0, 1e-40, 1e-30, 0.3, 0.5, 1.0, 1.5, 2.0, 7.25, 1e10, 3e38,
              float("inf"), float("-inf"), float("nan")]
EDGE_EXPONENTS = [-1e30, -200.5, -3.0, -2.0, -1.5, -1.0, -0.5, -0.0, 0.0, 0.5, 1.0, 1.7, 2.0, 3.0, 4.0, 41.0, 1e30,
                  float("inf"), float("-inf"), float("nan")]

PRELUDE = r'''
import json, torch
inf, nan = float("inf"), float("nan")
B = EDGE_BASES
E = EDGE_EXPONENTS
i = torch.arange(1037)
r32 = (((i * 7919) % 1000) + 1) / 167.0
e32 = (((i * 104729) % 2001) - 1000) / 123.0
BITS = {torch.float32: torch.int32, torch.float64: torch.int64}
def show(t):
    w = t.float() if t.dtype in (torch.float16, torch.bfloat16) else t
    bits = w.contiguous().view(BITS[w.dtype]).reshape(-1).tolist()
    nans = w.reshape(-1).isnan().tolist()
    return [str(t.dtype), list(t.shape), ["nan" if n else b for b, n in zip(bits, nans)]]
def run(cases):
    out = {}
    for name, expr in cases.items():
        try:
            out[name] = show(eval(expr))
        except Exception as ex:
            out[name] = [type(ex).__name__, str(ex)]
    return out
'''.replace("EDGE_BASES", repr(EDGE_BASES)).replace("EDGE_EXPONENTS", repr(EDGE_EXPONENTS))

EDGES = "torch.tensor(B, dtype=torch.{0}).reshape(-1, 1) ** torch.tensor(E, dtype=torch.{0})"
CASES = {
    "f32_edges": EDGES.format("float32"),
    "f64_edges": EDGES.format("float64"),
    "bf16_edges": EDGES.format("bfloat16"),
    "f16_edges": EDGES.format("float16"),
    "f32_random_odd_length": "r32 ** e32",
    "f64_random_odd_length": "r32.double() ** e32.double()",
    "f32_transposed": "r32[:1036].reshape(28, 37).t() ** e32[:1036].reshape(37, 28)",
    "f32_self": "r32 ** r32",
    "f32_zero_dim_exponent": "r32 ** torch.tensor(1.7)",
    "f32_zero_dim_base": "torch.tensor(1.3) ** e32",
    "f32_int_exponents": "torch.tensor(B).reshape(-1, 1) ** torch.tensor([-3, -1, 0, 1, 2, 5, 31])",
    "int_base_f32_exponent": "torch.tensor([-3, -1, 0, 1, 2, 9]).reshape(-1, 1) ** torch.tensor(E)",
    "f32_f64_promotes": "r32[:50] ** e32[:50].double()",
    "f32_empty": "torch.ones(0, 3) ** torch.ones(3)",
    "scalar_base_f32": "torch.pow(2.5, e32)",
    "scalar_base_negative": "torch.pow(-2.0, torch.tensor(E))",
    "scalar_base_one": "torch.pow(1.0, torch.tensor(E))",
    "scalar_base_zero": "torch.pow(0.0, torch.tensor(E))",
    "scalar_base_f64": "torch.pow(1.7, e32.double())",
    "scalar_float_base_int_exponent": "torch.pow(1.5, torch.tensor([-3, 0, 2, 70]))",
    "scalar_base_inf": "torch.pow(float('inf'), torch.tensor(E))",
}


@pytest.fixture(scope="module")
def upstream():
    return json.loads(run_oracle(PRELUDE + f"\nprint(json.dumps(run({CASES!r})))\n").strip().splitlines()[-1])


def ours(name):
    ns = {}
    exec(PRELUDE, ns)
    return ns["run"]({name: CASES[name]})[name]


@pytest.mark.parametrize("name", [pytest.param(n, id=n) for n in CASES])
def test_tensor_power_matches_upstream(upstream, name):
    got, want = ours(name), upstream[name]
    assert got[:2] == want[:2], (name, got[:2], want[:2])
    bad = []
    for i, (g, w) in enumerate(zip(got[2], want[2])):
        if g == "nan" or w == "nan":
            ok = g == w
        else:
            # Bit patterns of one sign differ by their distance in ulps.
            ok = (g < 0) == (w < 0) and abs(g - w) <= 1
        if not ok:
            bad.append((i, g, w))
    assert not bad, (name, bad[:10])
