"""Batch normalisation's training gradients formed in one engine pass agree
bit for bit with the step-by-step door composition (the same gradients
taken inside a pass-through dispatch mode), layouts included, and their
layouts are upstream's; shapes, dtypes and layouts drawn from a seeded table
with the edge cases (one channel, one value per channel, channel counts
that are and are not multiples of eight and of four, transposed and
channels-last inputs, float64, no affine parameters, a frozen weight)."""
import json

import pytest

from conftest import run_oracle, run_python

# (shape, dtype, layout, affine, weight requires grad)
CASES = [
    ((32, 16, 16, 16), "float32", "contiguous", True, True),
    ((5, 1, 3, 2), "float32", "contiguous", True, True),
    ((1, 3, 1, 1), "float32", "contiguous", True, True),
    ((1, 2), "float64", "contiguous", True, True),
    ((3, 4, 5), "float32", "transposed", True, True),
    ((2, 3, 4, 5), "float32", "channels_last", True, True),
    ((2, 3, 4, 5), "float64", "channels_last", True, True),
    ((2, 3, 2, 2, 3), "float32", "channels_last_3d", True, True),
    ((4, 3, 6), "float64", "contiguous", True, True),
    ((4, 3, 5), "float32", "contiguous", False, False),
    ((6, 3), "float32", "contiguous", True, False),
    ((7, 9, 3, 11), "float32", "contiguous", True, True),
    ((2, 5, 3, 3), "float64", "grad_channels_last", True, True),
    # Channels taken eight or four at a time and the rest one by one.
    ((3, 13, 2, 7), "float32", "contiguous", False, False),
    ((2, 17, 9), "float32", "contiguous", True, True),
    ((3, 6, 7), "float32", "contiguous", False, False),
    ((2, 9, 4, 3), "float64", "contiguous", True, True),
    ((1, 5, 1, 1), "float32", "contiguous", True, True),
    ((4, 8, 1), "float64", "contiguous", False, False),
    ((2, 12, 5, 5), "float32", "contiguous", True, False),
]

BODY = r'''
import json, warnings
warnings.simplefilter("ignore")
import torch
import torch.nn.functional as F
from torch.utils._python_dispatch import TorchDispatchMode

class Through(TorchDispatchMode):
    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        return func(*args, **(kwargs or {}))

def run(shape, dtype, layout, affine, wgrad, seed):
    g = torch.Generator().manual_seed(seed)
    dt = getattr(torch, dtype)
    x = torch.randn(shape, generator=g, dtype=dt)
    if layout == "transposed":
        x = torch.randn((shape[0], shape[2], shape[1]), generator=g, dtype=dt).transpose(1, 2)
    elif layout == "channels_last":
        x = x.contiguous(memory_format=torch.channels_last)
    elif layout == "channels_last_3d":
        x = x.contiguous(memory_format=torch.channels_last_3d)
    x.requires_grad_(True)
    c = shape[1]
    w = (torch.randn(c, generator=g, dtype=dt) + 1.5).requires_grad_(wgrad) if affine else None
    b = torch.randn(c, generator=g, dtype=dt).requires_grad_(True) if affine else None
    seed_grad = torch.randn(shape, generator=g, dtype=dt)
    if layout == "grad_channels_last":
        seed_grad = seed_grad.contiguous(memory_format=torch.channels_last)
    def grads():
        y = torch.batch_norm(x, w, b, None, None, True, 0.1, 1e-5, False)
        want = [t for t in (x, w, b) if t is not None and t.requires_grad]
        return torch.autograd.grad(y, want, seed_grad)
    return grads

out = []
for i, (shape, dtype, layout, affine, wgrad) in enumerate(CASES):
    grads = run(shape, dtype, layout, affine, wgrad, 100 + i)
    direct = grads()
    entry = {"strides": [list(t.stride()) for t in direct]}
    if BOTH:
        with Through():
            door = grads()
        entry["same_bits"] = all(torch.equal(a, d) for a, d in zip(direct, door))
        entry["same_strides"] = [list(t.stride()) for t in door] == entry["strides"]
        entry["sums"] = [float(t.double().sum()) for t in direct]
    out.append(entry)
print("@@" + json.dumps(out))
'''


def _answers(runner, both):
    code = "CASES = " + repr(CASES) + "\nBOTH = " + repr(both) + "\n" + BODY
    return json.loads(runner(code).split("@@", 1)[1])


def _ours(code):
    r = run_python(code)
    assert r.returncode == 0, r.stderr[-4000:]
    return r.stdout


@pytest.fixture(scope="module")
def answers():
    return _answers(_ours, True), _answers(run_oracle, False)


@pytest.mark.parametrize("i", range(len(CASES)), ids=[f"{c[0]}-{c[1]}-{c[2]}" for c in CASES])
def test_direct_matches_door_and_upstream_layout(answers, i):
    ours, theirs = answers
    assert ours[i]["same_bits"], CASES[i]
    assert ours[i]["same_strides"], CASES[i]
    assert ours[i]["strides"] == theirs[i]["strides"], (CASES[i], ours[i], theirs[i])
