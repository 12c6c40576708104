"""Several threads differentiating into shared leaves at once: every
thread's gradient ends up in .grad (none is lost to another thread's
store), as upstream's per-leaf accumulation gives."""
import json

import pytest

from conftest import run_oracle, run_python

# Threads start together at a barrier and each runs one backward into the
# same leaf, whose .grad starts as None; the script counts the trials whose
# .grad is not the sum of all threads' gradients.
RACE = r'''
import json, threading
import torch
threads, trials, make = {threads}, {trials}, {make}
lost = 0
for _ in range(trials):
    w, inp = make()
    start = threading.Barrier(threads)
    def run():
        start.wait()
        (inp @ w).sum().backward()
    ts = [threading.Thread(target=run) for _ in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    want = threads * inp.sum(0, keepdim=True).t().expand_as(w)
    lost += not (w.grad is not None and bool((w.grad == want).all()))
print(json.dumps({{"lost": lost, "stride": list(w.grad.stride())}}))
'''

CASES = [
    # A transposed leaf: the first gradient is copied into the leaf's layout,
    # which takes long enough for the other threads to overtake it.
    pytest.param(4, 40, "lambda: (torch.ones(512, 512).t().requires_grad_(), torch.ones(64, 512))",
                 id="transposed-leaf"),
    pytest.param(2, 40, "lambda: (torch.ones(384, 256).t().requires_grad_(), torch.ones(16, 256))",
                 id="transposed-leaf-two-threads"),
    pytest.param(3, 150, "lambda: (torch.ones(64, 32).requires_grad_(), torch.ones(8, 64))",
                 id="plain-leaf"),
]


@pytest.mark.parametrize("threads,trials,make", CASES)
def test_concurrent_backward_loses_no_gradient(threads, trials, make):
    code = RACE.format(threads=threads, trials=trials, make=make)
    r = run_python(code, timeout=300)
    assert r.returncode == 0, r.stderr[-4000:]
    ours = json.loads(r.stdout.strip().splitlines()[-1])
    oracle = json.loads(run_oracle(code).strip().splitlines()[-1])
    assert ours == oracle
    assert ours["lost"] == 0
