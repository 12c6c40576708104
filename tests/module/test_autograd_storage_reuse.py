"""Records the tape keeps of a storage (its version, its writes through views)
go with the storage: a fresh tensor that takes a dead one's place is a fresh
tensor. A fixed-seed generated comparison (storage_reuse_programs.py) runs
programs of deaths and address reuse on the CPU against upstream, and on mps
against the same programs on our CPU (upstream has no mps); a table of
direct cases pins the symptoms a stale record showed.

`python test_autograd_storage_reuse.py` prints the comparison's counts (for
another tree's build, name its root in TORCH_C_ROOT)."""
import json
import math
import sys

import pytest

from conftest import run_oracle, run_python
from storage_reuse_programs import programs, script


def _ours(codes, device):
    r = run_python(script(codes, device), timeout=600)
    assert r.returncode == 0, r.stderr[-4000:]
    return json.loads(r.stdout.strip().splitlines()[-1])


def _close(a, b):
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(_close(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or math.isclose(a, b, rel_tol=1e-5, abs_tol=1e-6)
    return a == b


def _refused_by_name(o):
    return o[0] == "NotImplementedError" and o[1] is True


def _alike(o, t):
    """Two observations alike; ours may refuse by name a backward through the graph that died, and refuse by
    name a backward the other side refuses with an error of its own; a refusal of the other side's type may be
    worded in ours."""
    refusal = lambda x: isinstance(x[0], str) and x[0] != "grads"
    return _close(o, t) or _refused_by_name(o) or (refusal(o) and refusal(t) and o[0] in ("NotImplementedError", t[0]))


def _same(ours, theirs):
    """Two answers alike: the same observations, the same end."""
    return (ours[0] == theirs[0] and len(ours[1]) == len(theirs[1])
            and all(_alike(o, t) for o, t in zip(ours[1], theirs[1])))


def compare():
    """The programs whose answers differ: ours on the CPU against upstream, ours on mps against ours on the CPU.
    With the counts."""
    codes = programs()
    cpu = _ours(codes, "cpu")
    mps = _ours(codes, "mps")
    oracle = json.loads(run_oracle(script(codes, "cpu"), timeout=600).strip().splitlines()[-1])
    differ = {"cpu": [], "mps": []}
    for c, o, m, u in zip(codes, cpu, mps, oracle):
        if not _same(o, u):
            differ["cpu"].append((c, o, u))
        if not _same(m, o):
            differ["mps"].append((c, m, o))
    counts = {"programs": len(codes), "cpu differ": len(differ["cpu"]), "mps differ": len(differ["mps"]),
              "cpu ok": sum(o[0] == "ok" for o in cpu), "mps ok": sum(m[0] == "ok" for m in mps),
              "mps fresh grads": sum(1 for m in mps for x in m[1] if x[0] == "grads")}
    return differ, counts


def test_fresh_tensors_after_deaths_match():
    differ, counts = compare()
    assert not differ["cpu"], (counts, differ["cpu"][:3])
    assert not differ["mps"], (counts, differ["mps"][:3])
    # The programs run to their end and reach backward passes on both devices.
    assert counts["cpu ok"] == counts["programs"] and counts["mps ok"] > counts["programs"] * 9 // 10, counts
    assert counts["mps fresh grads"] > counts["programs"], counts


# Each: a graph whose storage is written through a view, left to die; then fresh tensors of its size. What a
# fresh tensor shows must not depend on what lay there before.
DIRECT = r'''
import json, torch
version = getattr(torch._C, "_storage_version", None) or (lambda t: t._version)
dev = DEVICE
stale = []
for i in range(300):
    n = 4 + i % 3
    a = (torch.arange(n * 4, dtype=torch.float32).reshape(n, 4) * 0.5).to(dev).requires_grad_()
    b = a * 2.0
    v = b[1:]
    v.add_(1.0)
    b.mul_(3.0)
    del a, b, v
    for _ in range(3):
        f = torch.zeros(n, 4, device=dev)
        got = [f.requires_grad, f.grad_fn is not None, f[1:].requires_grad, version(f)]
        if got != [False, False, False, 0]:
            stale.append(got)
    if i % 50 == 49:
        g = torch.ones(n, 4, device=dev).requires_grad_()
        h = g * (f + 2.0)
        h.mul_(3.0)
        try:
            h.sum().backward()
            if g.grad.cpu().tolist() != [[6.0] * 4] * n:
                stale.append(g.grad.cpu().tolist())
        except Exception as e:
            stale.append(str(e)[:200])
print(json.dumps([len(stale)] + stale[:3]))
'''


@pytest.mark.parametrize("device", ["cpu", "mps"])
def test_a_dead_storage_leaves_nothing_to_its_successor(device):
    r = run_python(DIRECT.replace("DEVICE", repr(device)))
    assert r.returncode == 0, r.stderr[-4000:]
    assert json.loads(r.stdout.strip().splitlines()[-1]) == [0]


def test_upstream_agrees_on_the_direct_cases():
    assert json.loads(run_oracle(DIRECT.replace("DEVICE", "'cpu'")).strip().splitlines()[-1]) == [0]


if __name__ == "__main__":
    found, figures = compare()
    print(figures)
    for side in ("cpu", "mps"):
        for c, o, t in found[side][:2]:
            print(f"--- {side}\n{c}\nours: {o}\nother: {t}")
    sys.exit(0)
