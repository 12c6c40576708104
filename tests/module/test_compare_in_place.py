"""Comparisons of float tensors give upstream's answers for every float dtype,
special values included (NaN on either side, signed zeros, infinities,
subnormals, values that round together in the narrow types), for tensor and
scalar operands, strided views and operands large enough for the worker
pool. Ours and upstream run the same script; their outputs must match."""
import pytest

from conftest import run_oracle, run_python

SCRIPT = r'''
import torch
vals = [float("nan"), float("-inf"), -65504.0, -1.5, -1.0, -1e-7, -0.0, 0.0, 6e-8, 1e-40, 0.1, 1.0,
        1.0009765625, 1.00390625, 3.0, 65504.0, 1e38, float("inf")]
ops = {"eq": torch.eq, "ne": torch.ne, "lt": torch.lt, "le": torch.le, "gt": torch.gt, "ge": torch.ge}
g = torch.Generator().manual_seed(3)
big = torch.randn(301, 1003, generator=g)
big.view(-1)[::13] = float("nan")
big[1::9] = 0.0
for dt in [torch.float16, torch.bfloat16, torch.float32, torch.float64]:
    v = torch.tensor(vals, dtype=torch.float64).to(dt)
    x, y = v[:, None].expand(len(vals), len(vals)), v[None, :].expand(len(vals), len(vals))
    bx, by = big.to(dt), big.t().contiguous().t().mul(0.5).to(dt)
    for name, f in ops.items():
        grid = f(x, y).to(torch.int64).flatten().tolist()
        scal = [f(v, s).to(torch.int64).tolist() for s in (0.1, -0.0, 1.0009765625, float("nan"), 3)]
        r = f(bx, by).to(torch.int64).flatten()
        w = (r * torch.arange(1, r.numel() + 1)).sum().item()
        t = f(bx.t(), by.t()).to(torch.int64).flatten()
        tw = (t * torch.arange(1, t.numel() + 1)).sum().item()
        print(str(dt), name, "".join(map(str, grid)), scal, r.sum().item(), w, tw)
    print(str(dt), "mixed", torch.gt(v, v.to(torch.float32)).tolist(), torch.eq(v, torch.arange(18)).tolist())
'''


@pytest.fixture(scope="module")
def upstream():
    return run_oracle(SCRIPT).splitlines()


def test_float_comparisons_match_upstream(upstream):
    r = run_python(SCRIPT)
    assert r.returncode == 0, r.stderr
    ours = r.stdout.splitlines()
    assert len(ours) == len(upstream)
    for mine, theirs in zip(ours, upstream):
        assert mine == theirs
