"""The eager tape stays flat over long loops of forwards whose outputs are
dropped -- with grad mode on, and under inference mode, which records nothing --
and a training step afterwards still differentiates."""
import pytest

from conftest import run_python

LOOP = r'''
import resource, torch, torch.nn as nn
C = torch._C
torch.manual_seed(0)
model = nn.Linear(4, 2)
x = torch.ones(3, 4)

def rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024

def loop(n, mode):
    sizes = []
    for i in range(n):
        if mode == "inference":
            with torch.inference_mode():
                y = model(x)
            assert not y.requires_grad
        else:
            y = model(x)
        if i % 10000 == 9999:
            sizes.append(C._eager_tape_size())
    return sizes

MODE = "{mode}"
loop(5000, MODE)
before = rss_mib()
sizes = loop(60000, MODE)
after = rss_mib()
assert max(sizes) <= 300, sizes
assert sizes[-1] <= max(sizes[:2]) + 16, sizes
assert after - before < 64, (before, after)
assert C._eager_reason() is None, C._eager_reason()
loss = model(x).pow(2).sum()
loss.backward()
assert model.weight.grad is not None and model.weight.grad.shape == (2, 4)
print("ok", sizes)
'''


@pytest.mark.parametrize("mode", [pytest.param("grad", id="grad_mode"), pytest.param("inference", id="inference_mode")])
def test_dropped_forwards_leave_the_tape_flat(mode):
    r = run_python(LOOP.replace("{mode}", mode), timeout=600)
    assert r.returncode == 0, r.stderr[-4000:]
    assert r.stdout.startswith("ok")


def test_inference_mode_tape_is_empty():
    r = run_python(r'''
import torch
C = torch._C
C._eager_reset()
w = torch.ones(8, 8, requires_grad=True)
with torch.inference_mode():
    for _ in range(100):
        y = w @ w
assert C._eager_tape_size() == 0 and not y.requires_grad and y.grad_fn is None
''')
    assert r.returncode == 0, r.stderr[-4000:]
