"""A fixed-seed generated comparison of the dispatcher's gates (dispatch_programs.py): operands mixing devices,
dtypes, layouts, lists and keywords, in-place receivers and leaves that require grad, so that several gates
(float8, device, mps scalars and integer types, overlap, leaf writes, bool bytes, complex pairs, meta kernels)
meet in one call.

Every gate's decision, and which refusal wins when several would refuse, is pinned by the answers kept in
fixtures/dispatch_gate_answers.json (exception type and message, or the result), and every program upstream
can run (no mps operand) is compared with upstream: shape, strides, offset, dtype, device, values, autograd
marking and exception type; a refusal by name (NotImplementedError) stands where upstream computes.

`python test_dispatch_gates_generated.py` rewrites the kept answers from the module on the path."""
import json
import os
import sys

import pytest

from conftest import hex_floats_close, run_oracle, run_python
from dispatch_programs import SCRIPT, programs

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "dispatch_gate_answers.json")
# Values are compared loosely where a reduced float's last bit may follow the processor; the gates do not.
REDUCED = ("torch.float16", "torch.bfloat16", "torch.float8_e4m3fn")


def _run(codes, oracle=False):
    script = SCRIPT % (codes,)
    if oracle:
        return json.loads(run_oracle(script).strip().splitlines()[-1])
    r = run_python(script)
    assert r.returncode == 0, r.stderr[-4000:]
    return json.loads(r.stdout.strip().splitlines()[-1])


def _is_result(answer):
    return isinstance(answer[0], list)


def _same_result(ours, theirs, grad_fn=True):
    """Two results (tensors, or lists of them) alike, values within the dtype's tolerance; the grad_fn's
    class name too unless `grad_fn` is false."""
    if not (_is_result(ours) and _is_result(theirs)):
        if ours[0] in ("tuple", "list") and theirs[0] == ours[0]:
            return len(ours[1]) == len(theirs[1]) and all(
                _same_result(o, t, grad_fn) for o, t in zip(ours[1], theirs[1]))
        return ours == theirs
    rel = 1e-2 if ours[3] in REDUCED else 1e-5
    last = 8 if grad_fn else 7
    return (ours[:5] == theirs[:5] and ours[6:last] == theirs[6:last]
            and hex_floats_close(ours[5], theirs[5], rel))


def _known_difference(code, ours, theirs):
    """The differences from upstream this system has today, outside the gates' order:
    a meta operand beside a CPU tensor is refused by the device check (upstream's meta kernels take a CPU
    tensor of any shape beside a meta one); upstream's meta concatenation of zero-dimensional tensors fails with an
    IndexError of its own; a write into a tensor that reads the same elements in another order
    (`a.add_(a.t())`) gives values that follow upstream's element order."""
    if not _is_result(ours) and ("meta and cpu!" in ours[1] or "cpu and meta!" in ours[1]):
        return True
    if not _is_result(theirs) and theirs[0] == "IndexError" and "'meta'" in code:
        return True
    return "a.add_(a.t())" in code


@pytest.fixture(scope="module")
def codes():
    return programs()


@pytest.fixture(scope="module")
def ours(codes):
    return _run(codes)


def test_gates_decide_as_kept(codes, ours):
    with open(FIXTURE) as f:
        kept = json.load(f)
    assert [c for c, _ in kept] == codes, "the generator changed: rewrite the kept answers from a trusted build"
    differ = [(c, o, k) for c, o, (_, k) in zip(codes, ours, kept) if not _same_result(o, k)]
    assert not differ, differ[:5]
    # Every gate the comparison is for is reached.
    messages = " | ".join(a[1] for a in ours if not _is_result(a) and isinstance(a[1], str))
    for word in ("same device", "Float8_e4m3fn", "a leaf Variable", "single memory location", "mps device",
                 "MPS Tensor to float64", "meta kernel", "complex64 tensor, held as a pair"):
        assert word in messages, word


def test_upstream_agrees(codes, ours):
    both = [i for i, c in enumerate(codes) if "'mps'" not in c]
    theirs = _run([codes[i] for i in both], oracle=True)
    differ = []
    for i, u in zip(both, theirs):
        o = ours[i]
        if not _is_result(o) and o[0] == "NotImplementedError":
            continue  # refused by name
        if _is_result(o) or _is_result(u) or o[0] in ("tuple", "list") or u[0] in ("tuple", "list"):
            same = _same_result(o, u, grad_fn=False)
        else:
            same = o[0] == u[0]
        if not same and not _known_difference(codes[i], o, u):
            differ.append((codes[i], o, u))
    assert not differ, differ[:5]
    assert len(both) > 300 and sum(_is_result(ours[i]) for i in both) > 150


if __name__ == "__main__":
    all_codes = programs()
    r = run_python(SCRIPT % (all_codes,))
    assert r.returncode == 0, r.stderr[-4000:]
    answers = json.loads(r.stdout.strip().splitlines()[-1])
    with open(FIXTURE, "w") as f:
        json.dump([[c, a] for c, a in zip(all_codes, answers)], f, indent=0)
        f.write("\n")
    sys.exit(0)
