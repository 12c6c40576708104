"""A fixed-seed generated comparison with upstream of arithmetic on float8 tensors: every arithmetic key
(out of place and in place, Tensor and Scalar forms) against numbers, 0-dim tensors and tensors of every
float kind on either side. Upstream refuses most of them (by kernel, or in the promotion of a float8
tensor with a tensor of another dtype): ours must refuse every call upstream refuses, and give upstream's
dtype, shape and values where it computes. (Where both refuse, some of ours name the kernel where
upstream's promotion speaks first: NotImplementedError against RuntimeError.)"""
import random

import pytest

from conftest import ours_and_oracle_json

SEED, COUNT = 20261216, 300
DTYPES = ["float8_e4m3fn", "float32", "float64", "float16", "bfloat16", "int64", "bool"]
FORMS = ["a + b", "a - b", "a * b", "a / b", "b + a", "b * a", "b / a", "a.add_(b)", "a.sub_(b)", "a.mul_(b)",
         "a.div_(b)", "torch.add(a, b, alpha=2)", "torch.mul(a, b)", "torch.div(a, b, rounding_mode='floor')",
         "a // b", "a.neg()", "-a", "a.abs()", "a == b", "a < b"]


def programs():
    rng = random.Random(SEED)
    out = []
    for _ in range(COUNT):
        form = rng.choice(FORMS)
        left = rng.choice(["torch.arange(-4, 4).to(torch.float8_e4m3fn)", "torch.tensor(1.5).to(torch.float8_e4m3fn)"])
        kind = rng.choice(["number", "zero_dim", "tensor"])
        dt = rng.choice(DTYPES)
        number = rng.choice(["3", "2.5", "-0.5", "True", "0"])
        if kind == "number":
            right = number
        elif kind == "zero_dim":
            right = "torch.tensor(%s).to(torch.%s)" % (number, dt)
        else:
            right = "torch.arange(1, 9).to(torch.%s)" % dt
        out.append("a = %s; b = %s; r = %s" % (left, right, form))
    return out


SCRIPT = r'''
import json, torch
def run(code):
    env = {"torch": torch}
    try:
        exec(code, env)
        r = env["r"]
        return [str(r.dtype), list(r.shape), [repr(float(v)) for v in r.float().flatten().tolist()]]
    except Exception as e:
        return type(e).__name__
print(json.dumps([run(c) for c in %r]))
'''


@pytest.fixture(scope="module")
def answers():
    codes = programs()
    ours, upstream = ours_and_oracle_json(SCRIPT % (codes,))
    return codes, ours, upstream


def test_float8_arithmetic_matches_upstream(answers):
    codes, ours, upstream = answers
    refused = lambda a: isinstance(a, str)
    differ = [(c, o, u) for c, o, u in zip(codes, ours, upstream) if o != u and not (refused(o) and refused(u))]
    assert not differ, differ[:10]
    # The comparison reaches both kinds of answer.
    assert sum(not refused(u) for u in upstream) > 20 and sum(refused(u) for u in upstream) > 100
