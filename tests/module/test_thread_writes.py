"""An in-place write made by another thread between a forward and its
backward: a backward that reads the written value refuses with upstream's
RuntimeError, as when the write is made by the same thread; one that does
not read it (or a write before the forward) changes nothing."""
import pytest

from autograd_cases import close
from conftest import ours_and_oracle_json

# Thread A runs the forward, waits while thread B makes its write, then runs
# the backward; the answer is the backward's error or the gradients.
SCRIPT = r'''
import json, threading
import torch
torch.manual_seed(0)
m = torch.nn.Sequential(torch.nn.Linear(32, 16), torch.nn.ReLU(), torch.nn.Linear(16, 8))
x = torch.randn(4, 32)
w = torch.randn(5, requires_grad=True)
u = torch.randn(5, requires_grad=True)
other = torch.zeros(3)
forward, write = {forward}, {write}
done_forward, done_write = threading.Event(), threading.Event()
answer = []
def a():
    {before}
    loss = forward()
    done_forward.set()
    done_write.wait()
    try:
        loss.backward()
        grads = [t.grad for t in (*m.parameters(), w, u)]
        answer.append([None if g is None else [round(v, 4) for v in g.flatten().tolist()] for g in grads])
    except Exception as e:
        answer.append([type(e).__name__, str(e).split(":")[0]])
def b():
    {wait}
    with torch.no_grad():
        write()
    done_write.set()
ta, tb = threading.Thread(target=a), threading.Thread(target=b)
ta.start(); tb.start(); ta.join(); tb.join()
print(json.dumps(answer[0]))
'''

MLP = "lambda: m(x).sum()"
AFTER_FORWARD = "done_forward.wait()"
CASES = [
    pytest.param(MLP, "lambda: m[2].weight.add_(1.0)", "pass", AFTER_FORWARD, id="last-layer-weight"),
    pytest.param(MLP, "lambda: m[2].weight.mul_(0.5)", "pass", AFTER_FORWARD, id="last-layer-weight-mul"),
    # The first layer's weight is read only for its input's gradient, which
    # the input does not need.
    pytest.param(MLP, "lambda: m[0].weight.add_(1.0)", "pass", AFTER_FORWARD, id="first-layer-weight"),
    pytest.param(MLP, "lambda: m[2].bias.add_(1.0)", "pass", AFTER_FORWARD, id="bias"),
    pytest.param("lambda: (w * u).sum()", "lambda: u.sub_(1.0)", "pass", AFTER_FORWARD, id="product-factor"),
    pytest.param("lambda: (w * u.detach()).sum()", "lambda: w.add_(1.0)", "pass", AFTER_FORWARD,
                 id="factor-not-needed"),
    pytest.param("lambda: (w * u).exp().sum()", "lambda: u.zero_()", "pass", AFTER_FORWARD, id="product-then-exp"),
    pytest.param(MLP, "lambda: other.add_(1.0)", "pass", AFTER_FORWARD, id="unrelated-tensor"),
    pytest.param(MLP, "lambda: m[2].weight.add_(1.0)", "done_write.wait()", "pass", id="write-before-forward"),
]


@pytest.mark.parametrize("forward,write,before,wait", CASES)
def test_write_from_another_thread_as_upstream(forward, write, before, wait):
    ours, theirs = ours_and_oracle_json(SCRIPT.format(forward=forward, write=write, before=before, wait=wait))
    assert close(ours, theirs, rtol=1e-4, atol=1e-4), (ours, theirs)


# The same writes made by the backward's own thread.
SAME_THREAD = r'''
import json
import torch
torch.manual_seed(0)
w = torch.randn(5, requires_grad=True)
u = torch.randn(5, requires_grad=True)
loss = {forward}
with torch.no_grad():
    {write}
try:
    loss.backward()
    answer = [None if g is None else [round(v, 4) for v in g.tolist()] for g in (w.grad, u.grad)]
except Exception as e:
    answer = [type(e).__name__]
print(json.dumps(answer))
'''


@pytest.mark.parametrize("forward,write", [
    pytest.param("(w * u.detach()).sum()", "w.add_(1.0)", id="factor-not-needed"),
    pytest.param("(u.detach() * w).sum()", "w.zero_()", id="factor-not-needed-first"),
])
def test_write_from_the_same_thread_as_upstream(forward, write):
    ours, theirs = ours_and_oracle_json(SAME_THREAD.format(forward=forward, write=write))
    assert close(ours, theirs, rtol=1e-4, atol=1e-4), (ours, theirs)
