"""torch.topk on lanes with equal elements, against upstream: the kept
positions and their order, over the lengths and counts that take upstream's
selection through its different passes (insertion only, partitioning, the
heap for few of many), both directions, sorted or not, NaN and -0.0 ties,
integer and reduced-precision lanes and a dimension other than the last."""
import pytest

from conftest import ours_and_oracle_json

# name: (values drawn from, lane length, k, dtype, largest, sorted)
CASES = {
    "four-k3": ([0.0, 1.0, 2.0], 4, 3, "float32", True, True),
    "short-all": ([0.0, 1.0], 7, 7, "float32", True, True),
    "seventeen-k9": ([0.0, 1.0, 2.0], 17, 9, "float32", True, True),
    "thirty-three-smallest": ([0.0, 1.0, 2.0], 33, 20, "float32", False, True),
    "long-half": (list(range(10)), 200, 100, "float64", True, True),
    "long-unsorted": ([0.0, 1.0, 2.0], 200, 50, "float32", True, False),
    "few-of-many": ([0.0, 1.0], 1000, 5, "float32", True, True),
    "few-of-many-unsorted": ([0.0, 1.0], 640, 10, "float32", False, False),
    "nan-and-signed-zero": ([0.0, -0.0, 0.5, float("nan")], 40, 30, "float32", True, True),
    "nan-smallest": ([0.0, float("nan"), 1.0], 40, 35, "float64", False, True),
    "int64": (list(range(4)), 130, 70, "int64", True, True),
    "float16": ([0.0, 1.0, 2.0], 65, 40, "float16", True, True),
    "bfloat16-smallest": ([0.0, 1.0, 2.0], 65, 64, "bfloat16", False, True),
    "three-thousand": ([0.0, 1.0, 2.0, 3.0], 3000, 1500, "float32", True, True),
}

PROGRAM = r"""
import json, random, torch
out = {}
for name, (pool, n, k, dtype, largest, srt) in CASES.items():
    rnd = random.Random(name)
    for dim in (-1, 0):
        x = torch.tensor([[rnd.choice(pool) for _ in range(n)] for _ in range(2)], dtype=getattr(torch, dtype))
        x = x if dim == -1 else x.t().contiguous()
        r = torch.topk(x, k, dim=dim, largest=largest, sorted=srt)
        out["%s/%d" % (name, dim)] = [r.indices.tolist(), [repr(v) for v in r.values.double().flatten().tolist()]]
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def answers():
    return ours_and_oracle_json("nan = float('nan')\nCASES = %r\n%s" % (CASES, PROGRAM))


@pytest.mark.parametrize("case", [pytest.param(c, id=c) for c in CASES])
def test_topk_places_ties_as_upstream(answers, case):
    ours, oracle = answers
    for dim in (-1, 0):
        key = "%s/%d" % (case, dim)
        assert ours[key] == oracle[key], key
