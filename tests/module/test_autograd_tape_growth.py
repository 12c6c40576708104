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


def _prints_ok(code, timeout=600):
    r = run_python(code, timeout=timeout)
    assert r.returncode == 0, r.stderr[-4000:]
    assert r.stdout.startswith("ok")


@pytest.mark.parametrize("mode", [pytest.param("grad", id="grad_mode"), pytest.param("inference", id="inference_mode")])
def test_dropped_forwards_leave_the_tape_flat(mode):
    _prints_ok(LOOP.replace("{mode}", mode))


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


# Forward loops that write in place under grad mode and never call backward:
# each dropped graph is freed, so the tape, the memory and the time per
# iteration stay flat (the last window against the first).
INPLACE_LOOP = r'''
import resource, time, torch
C = torch._C
torch.manual_seed(0)
m = torch.nn.Sequential(torch.nn.Linear(64, 64), torch.nn.ReLU(inplace=True), torch.nn.Linear(64, 8))
x = torch.randn(16, 64)
b = torch.ones(1000, requires_grad=True)
FORMS = {
    "relu_inplace": lambda: m(x),
    "slice_add_": lambda: b.mul(1.7)[3:4].add_(1.0),
    "slice_add_named": None,
    "masked_fill_": lambda: (b * 2).masked_fill_(b > 5, 0.0),
    "clamp_through_view": lambda: (b * 2).view(10, 100)[2].clamp_(min=0.5),
}

def slice_add_named():
    y = b * 1.7
    y[3:4].add_(1.0)
    return y.sum()
FORMS["slice_add_named"] = slice_add_named

def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() / 2**20

fn = FORMS["{form}"]
for _ in range(500):
    fn()
windows, sizes = [], []
before = rss_mib()
for w in range(6):
    # This thread's processor time: other processes on a busy machine do not count.
    t0 = time.thread_time()
    for _ in range(2000):
        fn()
    windows.append(time.thread_time() - t0)
    sizes.append(C._eager_tape_size())
after = rss_mib()
assert max(sizes) <= 400, sizes
assert after - before < 12, (before, after)
# a graph that is never freed made the last windows several times slower
# (the fastest of two windows each side, which a busy machine's spikes miss)
assert min(windows[-2:]) / min(windows[:2]) < 2.0, windows
y = b * 1.7
y[3:4].add_(1.0)
(y * y).sum().backward()
g = b.grad
assert g is not None and abs(g[3].item() - 2 * 1.7 * (1.7 + 1.0)) < 1e-4 and abs(g[0].item() - 2 * 1.7 * 1.7) < 1e-4
print("ok", sizes, windows)
'''


@pytest.mark.parametrize("form", ["relu_inplace", "slice_add_", "slice_add_named", "masked_fill_", "clamp_through_view"])
def test_inplace_forwards_leave_the_tape_flat(form):
    _prints_ok(INPLACE_LOOP.replace("{form}", form))


# A buffer the graph did not make, filled by writes of graph values, keeps
# their gradients however long the loop between the writes and the read.
def test_written_buffer_keeps_its_gradients_across_releases():
    _prints_ok(r'''
import torch
b = torch.tensor([1., 2., 3.], requires_grad=True)
out = torch.zeros(400, 3)
for i in range(400):
    out[i] = b * float(i % 7)
    for _ in range(3):
        b * 2.0          # graphs dropped at once, so the tape is released meanwhile
(out * out).sum().backward()
expected = 2 * b.detach() * sum(float(i % 7) ** 2 for i in range(400))
assert torch.allclose(b.grad, expected), (b.grad, expected)
print("ok")
''', timeout=300)
