"""In-place updates from many threads into one memory, through one tensor,
a view of it or a view of it as another dtype: every update lands (the
threads take turns per memory, whatever tensor object they write through)."""
import json

import pytest

from conftest import run_python

# Threads start together at a barrier; each adds 1 to every element of its
# tensor `steps` times. Wrapping integer addition gives one total in any
# order, so a lost update shows as a smaller total.
RACE = r'''
import json, threading
import torch
threads, steps, trials, make = {threads}, {steps}, {trials}, {make}
lowest = None
for _ in range(trials):
    x, others = make()
    start = threading.Barrier(threads)
    def run(t):
        start.wait()
        for _ in range(steps):
            t.add_(1)
    ts = [threading.Thread(target=run, args=(others[i % len(others)],)) for i in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    got = int(x.min())
    lowest = got if lowest is None else min(lowest, got)
print(json.dumps({{"lowest": lowest}}))
'''

CASES = [
    # 8 threads x 25 steps = 200, which a byte holds.
    pytest.param("lambda: (lambda x: (x, [x, x.view(torch.int8)]))(torch.zeros(1 << 16, dtype=torch.uint8))",
                 200, id="tensor-and-dtype-view"),
    pytest.param("lambda: (lambda x: (x, [x, x[:]]))(torch.zeros(1 << 16, dtype=torch.uint8))",
                 200, id="tensor-and-slice"),
    pytest.param("lambda: (lambda x: (x, [x]))(torch.zeros(1 << 16, dtype=torch.int32))",
                 200, id="one-int-tensor"),
    pytest.param("lambda: (lambda x: (x, [x, x[:]]))(torch.zeros(1 << 16))", 200, id="float-tensor-and-slice"),
]


@pytest.mark.parametrize("make,want", CASES)
def test_concurrent_updates_all_land(make, want):
    code = RACE.format(threads=8, steps=25, trials=12, make=make)
    r = run_python(code, timeout=300)
    assert r.returncode == 0, r.stderr[-4000:]
    assert json.loads(r.stdout.strip().splitlines()[-1]) == {"lowest": want}


MIXED = r'''
import json, threading
import torch
lowest = None
for _ in range(12):
    x = torch.zeros(1 << 16)
    ones = torch.ones(1 << 16, dtype=torch.float64)
    start = threading.Barrier(8)
    def direct():
        start.wait()
        for _ in range(25):
            x.add_(1.0)
    def general():
        start.wait()
        for _ in range(25):
            x[:].add_(ones)
    ts = [threading.Thread(target=direct if i % 2 else general) for i in range(8)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    lowest = int(x.min()) if lowest is None else min(lowest, int(x.min()))
print(json.dumps({"lowest": lowest}))
'''


def test_direct_and_general_updates_take_turns():
    # x.add_(1.0) is one engine pass; adding a float64 tensor to a view of x
    # reads, computes and writes back: both must exclude each other.
    r = run_python(MIXED, timeout=300)
    assert r.returncode == 0, r.stderr[-4000:]
    assert json.loads(r.stdout.strip().splitlines()[-1]) == {"lowest": 200}
