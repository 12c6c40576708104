"""How size() and stride() bind their one optional argument `dim`, compared
with upstream: the value (or the exception's type and full message) of
each call, on a plain tensor and under an active torch-function mode. A
refusal names the argument's position when it was given by position; more
than one positional argument, a name given twice and an unknown keyword are
refused in upstream's words."""
import pytest

from conftest import ours_and_oracle_json

CALLS = [
    "t.size()", "t.size(1)", "t.size(-1)", "t.size(dim=0)", "t.size(None)", "t.size(dim=None)", "t.stride(0)",
    "t.stride(dim=1)", "t.size(np.int64(1))", "t.size(torch.tensor(1))", "t.size('a')", "t.stride(1.5)",
    "t.size(1.5)", "t.size([0])", "t.size(True)", "t.stride(False)", "t.size(torch.tensor([1]))",
    "t.size(torch.tensor(True))", "t.size(dim='a')", "t.stride(dim=1.5)", "t.size(dim=True)", "t.size(0, 1)",
    "t.stride(0, 1, 2)", "t.size(0, dim=1)", "t.size(x=1)", "t.size(dim=0, x=1)", "t.stride(1.5, x=1)",
    "t.stride(dim=None, y=2)", "torch.Tensor.size(t, 'a')", "torch.Tensor.stride(t, 0, 1)", "t.size(2)",
    "t.stride(-3)",
]

CODE = r'''
import json
import numpy as np
import torch
from torch.overrides import TorchFunctionMode


class Passing(TorchFunctionMode):
    def __torch_function__(self, func, types, args=(), kwargs=None):
        return func(*args, **(kwargs or {}))


t = torch.arange(6.).reshape(2, 3)


def run(call):
    try:
        r = eval(call)
    except Exception as e:
        return [type(e).__name__, str(e)]
    return ["value", repr(r)]


out = []
for call in CALLS:
    out.append(run(call))
    with Passing():
        out.append(run(call))
print(json.dumps(out))
'''


@pytest.fixture(scope="module")
def answers():
    return ours_and_oracle_json("CALLS = {!r}\n".format(CALLS) + CODE)


@pytest.mark.parametrize("index", range(len(CALLS)), ids=CALLS)
def test_size_and_stride_bind_dim_as_upstream(answers, index):
    ours, theirs = answers
    for mode in (0, 1):
        assert ours[2 * index + mode] == theirs[2 * index + mode], (CALLS[index], "mode" if mode else "plain")
