"""A 2-D convolution's weight gradient formed in one engine kernel agrees bit
for bit with the step-by-step door composition (the same gradient taken
inside a pass-through dispatch mode) at one thread and at three, and its
values, dtype, shape and strides are upstream's. The table holds the edge
cases: a 1x1 kernel (the door's 1x1 paths), a stride that leaves input rows
unread, dilation, no padding and wide padding, a non-square kernel, one
image, one channel in and out, an output of one position, channels-last and
transposed inputs, a channels-last gradient, float64, and a batch whose
weight gradient spans several tiles."""

import pytest

from conftest import ours_and_oracle_json

# (input shape, out channels, kernel (h, w), stride, padding, dilation, dtype, layout)
CASES = [
    ((32, 3, 32, 32), 16, (3, 3), 2, 1, 1, "float32", "contiguous"),
    ((32, 16, 16, 16), 32, (3, 3), 2, 1, 1, "float32", "contiguous"),
    ((4, 3, 9, 9), 5, (3, 3), 1, 1, 1, "float32", "contiguous"),
    ((2, 3, 8, 8), 4, (1, 1), 1, 0, 1, "float32", "contiguous"),
    ((2, 3, 8, 7), 4, (1, 1), 2, 1, 1, "float64", "contiguous"),
    ((3, 2, 11, 10), 3, (3, 2), 3, 0, 1, "float32", "contiguous"),
    ((2, 4, 12, 12), 3, (3, 3), 1, 2, 2, "float64", "contiguous"),
    ((1, 1, 5, 5), 1, (5, 5), 1, 0, 1, "float32", "contiguous"),
    ((1, 3, 6, 6), 2, (3, 3), 1, 1, 3, "float32", "contiguous"),
    ((2, 3, 9, 9), 4, (3, 3), 2, 1, 1, "float32", "channels_last"),
    ((3, 5, 7, 6), 2, (2, 3), 1, 1, 1, "float64", "transposed"),
    ((2, 3, 8, 8), 4, (3, 3), 2, 1, 1, "float32", "grad_channels_last"),
    ((64, 16, 32, 32), 8, (3, 3), 2, 1, 1, "float32", "contiguous"),
]

# Cases whose weight gradient upstream lays out otherwise than ours (none:
# a channels-last input's weight gradient is channels-last on both sides).
LAYOUT_GAP = set()

BODY = r'''
import json, warnings
warnings.simplefilter("ignore")
import torch
import torch.nn.functional as F
from torch.utils._python_dispatch import TorchDispatchMode

class Through(TorchDispatchMode):
    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        return func(*args, **(kwargs or {}))

def run(shape, c_out, k, stride, padding, dilation, dtype, layout, seed):
    g = torch.Generator().manual_seed(seed)
    dt = getattr(torch, dtype)
    x = torch.randn(shape, generator=g, dtype=dt)
    if layout == "channels_last":
        x = x.contiguous(memory_format=torch.channels_last)
    elif layout == "transposed":
        x = torch.randn((shape[0], shape[1], shape[3], shape[2]), generator=g, dtype=dt).transpose(2, 3)
    w = torch.randn((c_out, shape[1]) + tuple(k), generator=g, dtype=dt).requires_grad_(True)
    b = torch.randn(c_out, generator=g, dtype=dt).requires_grad_(True)
    out = F.conv2d(x, w, b, stride, padding, dilation)
    seed_grad = torch.randn(out.shape, generator=g, dtype=dt)
    if layout == "grad_channels_last":
        seed_grad = seed_grad.contiguous(memory_format=torch.channels_last)
    def grads():
        return torch.autograd.grad(F.conv2d(x, w, b, stride, padding, dilation), [w, b], seed_grad)
    return grads

out = []
for i, case in enumerate(CASES):
    grads = run(*case, 200 + i)
    direct = grads()
    entry = {"strides": [list(t.stride()) for t in direct], "shapes": [list(t.shape) for t in direct],
             "dtypes": [str(t.dtype) for t in direct], "values": [t.double().flatten().tolist() for t in direct]}
    with Through():
        door = grads()
    torch.set_num_threads(3)
    threads = grads()
    torch.set_num_threads(1)
    entry["same_bits"] = all(torch.equal(a, d) for a, d in zip(direct, door))
    entry["same_strides"] = [list(t.stride()) for t in door] == entry["strides"]
    entry["same_at_three_threads"] = all(torch.equal(a, t) for a, t in zip(direct, threads))
    out.append(entry)
print(json.dumps(out))
'''


@pytest.fixture(scope="module")
def answers():
    return ours_and_oracle_json("import torch\ntorch.set_num_threads(1)\nCASES = " + repr(CASES) + "\n" + BODY)


@pytest.mark.parametrize("i", range(len(CASES)), ids=[f"{c[0]}-{c[2]}-s{c[3]}p{c[4]}d{c[5]}-{c[6]}-{c[7]}"
                                                      for c in CASES])
def test_direct_weight_grad_matches_door_and_upstream(answers, i):
    ours, theirs = answers
    assert ours[i]["same_bits"], CASES[i]
    assert ours[i]["same_strides"], CASES[i]
    assert ours[i]["same_at_three_threads"], CASES[i]
    for key in ("shapes", "dtypes") if i in LAYOUT_GAP else ("strides", "shapes", "dtypes"):
        assert ours[i][key] == theirs[i][key], (CASES[i], key, ours[i][key], theirs[i][key])
    tol = 1e-9 if CASES[i][6] == "float64" else 2e-3
    for a, b in zip(ours[i]["values"], theirs[i]["values"]):
        scale = max(1.0, max((abs(v) for v in b), default=0.0))
        assert max((abs(p - q) for p, q in zip(a, b)), default=0.0) <= tol * scale, CASES[i]
    if i in LAYOUT_GAP:
        assert ours[i]["strides"] != theirs[i]["strides"], "the layout gap closed: drop the case from LAYOUT_GAP"
