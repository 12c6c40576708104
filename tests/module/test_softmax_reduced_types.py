"""Softmax of float16 and bfloat16 tensors, compared with upstream bit for
bit: along any dimension but the last the exponentials are rounded to the
tensor's type before they are divided by their unrounded sum; along the
last the quotient is rounded once. Each call's dtype, shape, strides and
values (hex) must be upstream's."""
import pytest

from conftest import ours_and_oracle_json

INPUTS = [
    "torch.arange(6.0).reshape(2, 3).t().half()",
    "(torch.linspace(-9, 7, 60).reshape(5, 4, 3) * 1.37).sin().mul(6).{t}()",
    "torch.linspace(-5, 5, 13).reshape(13, 1).{t}()",
    "torch.linspace(-3, 8, 40).reshape(4, 10).{t}().t()",
    "torch.tensor([[0., float('-inf')], [1., float('-inf')], [-2., float('-inf')]]).{t}()",
]
CALLS = ["torch.softmax(x, 0)", "torch.softmax(x, 1)", "torch.softmax(x, -1)", "torch._safe_softmax(x, 0)",
         "torch.log_softmax(x, 0)", "x.float().softmax(0, dtype=x.dtype)", "torch.ops.aten._softmax.default(x, 0, False)"]
ROWS = [(i.format(t=t), c) for i in INPUTS for t in (("half", "bfloat16") if "{t}" in i else ("half",)) for c in CALLS]

CODE = r'''
import json
import torch
out = []
for make, call in ROWS:
    x = eval(make)
    try:
        r = eval(call)
        out.append([str(r.dtype), list(r.shape), list(r.stride()), [float(v).hex() for v in r.flatten().tolist()]])
    except Exception as e:
        out.append([type(e).__name__])
print(json.dumps(out))
'''


@pytest.fixture(scope="module")
def answers():
    return ours_and_oracle_json("ROWS = {!r}\n".format(ROWS) + CODE)


@pytest.mark.parametrize("index", range(len(ROWS)), ids=["{} | {}".format(*r)[:90] for r in ROWS])
def test_reduced_softmax_rounds_as_upstream(answers, index):
    ours, theirs = answers
    assert ours[index] == theirs[index], ROWS[index]
