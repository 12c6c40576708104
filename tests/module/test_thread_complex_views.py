"""A complex tensor viewed as real numbers (view_as_real, view(float)) by one
thread while other threads read it: no thread is refused, and the view is
over the complex tensor's own bytes, as upstream's always is."""
import json

import pytest

from conftest import run_oracle, run_python

# Each trial makes a fresh complex tensor; readers and a viewer start together
# at a barrier. The script counts refused calls, and the trials whose view
# does not share the complex tensor's memory (a write through it must show).
RACE = r'''
import json, threading
import torch
trials, readers, read, view = {trials}, {readers}, {read}, {view}
refused, apart = [], 0
for _ in range(trials):
    c = torch.complex(torch.randn(1 << 16), torch.randn(1 << 16))
    start = threading.Barrier(readers + 1)
    views = []
    def reader():
        start.wait()
        try:
            for _ in range(4):
                read(c)
        except Exception as e:
            refused.append(type(e).__name__ + ": " + str(e))
    def viewer():
        start.wait()
        try:
            for _ in range(8):
                views.append(view(c))
        except Exception as e:
            refused.append(type(e).__name__ + ": " + str(e))
    ts = [threading.Thread(target=reader) for _ in range(readers)] + [threading.Thread(target=viewer)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    v = views[-1] if views else None
    if v is not None:
        v[0] = 123.0
        apart += float(c.real[0]) != 123.0
print(json.dumps({{"refused": refused[:3], "apart": apart}}))
'''

READS = {
    "product": "lambda c: c * 1",
    "real-clone": "lambda c: c.real.clone()",
    "float-view-sum": "lambda c: c.view(torch.float32).sum()",
}
VIEWS = {
    "view-float": "lambda c: c.view(torch.float32)",
    "view-as-real": "lambda c: torch.view_as_real(c)",
}
CASES = [pytest.param(read, view, id=f"{rid}-{vid}") for rid, read in READS.items() for vid, view in VIEWS.items()]


@pytest.mark.parametrize("read,view", CASES)
def test_complex_view_beside_readers(read, view):
    code = RACE.format(trials=25, readers=2, read=read, view=view)
    r = run_python(code, timeout=300)
    assert r.returncode == 0, r.stderr[-4000:]
    ours = json.loads(r.stdout.strip().splitlines()[-1])
    oracle = json.loads(run_oracle(code).strip().splitlines()[-1])
    assert ours == oracle == {"refused": [], "apart": 0}
