"""A fixed-seed generated comparison of programs on the devices ("mps", the
Metal backend on the host device, and "vulkan") with the same programs on
the CPU, ours and upstream's (device_chain_programs.py): inputs made on the
CPU and moved with .to(device), as moved or as views taken on the device
(transposed, stepped, expanded, sliced), then chains of one to four
element-wise steps (unary, binary, with scalars, comparisons, where, dtype
changes, in-place writes through views into their base), reductions with
dims, softmax and log_softmax, matmul, mm, bmm, linear and addmm, layer_norm,
embedding, cat and stack, indexing and selection, copies between the devices
and views read after writes; float32, float16, bfloat16, int32, int64 and
bool (and a few other types), 0-dim, empty, size-1 and odd sizes (31, 33,
1025), NaN, infinities, signed zeros and integer limits; gradients for some
CPU leaves through the device.

Each program's device answer must carry upstream's dtype, shape and strides,
live on the device, and hold upstream's values within a tolerance per dtype
(or raise upstream's exception type); where the device computes every step
in the CPU path's element type and order, its values must be ours' CPU's bit
for bit. A device refusing an operator or a dtype by name is counted apart;
so are strides that differ only at dimensions of size 1, and the row-major
strides every vulkan tensor reports."""
import math

import pytest

from conftest import ours_oracle_and_device_json, run_python
from device_chain_programs import programs, script
from program_draws import size1_strides_only, values_close

SEED, COUNT = 20261214, 300
DEVICES = ("mps", "vulkan")
PROGRAMS = {d: programs(SEED, COUNT, d) for d in DEVICES}
# A refusal by name: an operator key, an overload or a dtype a table or a
# device does not serve (upstream's own wording for float64 on mps among them).
REFUSED_BY_NAME = ("not implemented", "no matching overload in torch._C shim", "has no alpha",
                   "vulkan device", "MPS framework doesn't support float64", "dtype not storable by the ondrel backend")
NO_RULE = "no derivative rule for"
TOLERANCE = {"torch.float64": 1e-12, "torch.float32": 1e-5, "torch.float16": 4e-3, "torch.bfloat16": 3e-2}


def named_refusal(r):
    """A refusal in our wording, or a NotImplementedError naming the operator key."""
    return bool(r) and r[0] == "exc" and (any(w in r[2] for w in REFUSED_BY_NAME) or (
        r[1] == "NotImplementedError" and "aten." in r[2]))


def _tensors(r):
    if r and r[0] == "seq":
        return [t for x in r[1] for t in _tensors(x)]
    return [r] if r and r[0].startswith("torch.") else []


def _row_major(shape):
    strides, n = [], 1
    for s in reversed(shape):
        strides.insert(0, n)
        n *= max(s, 1)
    return strides


def _bits(xs, ys):
    return len(xs) == len(ys) and all(
        (x != x and y != y) or (x == y and math.copysign(1, x) == math.copysign(1, y)) if isinstance(x, float)
        else x == y for x, y in zip(xs, ys))


def _strides(mine, want, shape, device):
    if mine == want:
        return "equal"
    if size1_strides_only(["torch.x", shape, mine, 0], ["torch.x", shape, want, 0]):
        return "size1-strides"
    if device == "vulkan" and mine == _row_major(shape):
        return "row-major"
    return "different"


def compare(mine, want, device, gradient=False):
    """equal | size1-strides | row-major | different, for two described results."""
    if mine is None or want is None:
        return "equal" if mine is want else "different"
    a, b = _tensors(mine), _tensors(want)
    if len(a) != len(b) or (mine[0] == "seq") != (want[0] == "seq") or not a and mine != want:
        return "different"
    kinds = {"equal"}
    for x, y in zip(a, b):
        if x[0] != y[0] or x[1] != y[1] or not x[3]:
            return "different"
        if not values_close(x[4], y[4], TOLERANCE.get(x[0], 0.0), 0.0, gradient):
            return "different"
        kinds |= {_strides(x[2], y[2], x[1], device), _strides(x[5], y[5], x[1], device)}
    for kind in ("different", "row-major", "size1-strides"):
        if kind in kinds:
            return kind
    return "equal"


def _answers(head, grads, want, want_grads, device):
    if head[0] == "exc" and want[0] == "exc" and head[1] == want[1]:
        return "both-refuse"
    if named_refusal(head):
        return "refused-by-name"
    if head[0] == "exc" or want[0] == "exc":
        return "different"
    kind = compare(head, want, device)
    if kind == "different":
        return kind
    if grads and grads[0] and grads[0][0] == "exc":
        if NO_RULE in grads[0][2]:
            return "no-rule"
        if named_refusal(grads[0]):
            return "refused-by-name"
        return "both-refuse" if want_grads and want_grads[0] and grads[0][:2] == want_grads[0][:2] else "different"
    if len(grads) != len(want_grads):
        return "different"
    for g, w in zip(grads, want_grads):
        k = compare(g, w, device, True)
        if k == "different":
            return k
    return kind


def classify(device, facts, ours_cpu, theirs, mine):
    """The device's answer against upstream's CPU one, the result first, then
    each gradient: equal | both-refuse | refused-by-name | no-rule |
    size1-strides | row-major | as-our-cpu (the device gives ours' CPU
    answer, which is not upstream's: a fault of the CPU path, compared
    elsewhere) | not-bitwise | different."""
    (head, grads), (want, want_grads) = mine, theirs
    if facts == "mixed":
        if named_refusal(head):
            return "refused-by-name"
        return "both-refuse" if head[:2] == ["exc", "RuntimeError"] and "device" in head[2] else "different"
    kind = _answers(head, grads, want, want_grads, device)
    if kind == "different" and _answers(head, grads, *ours_cpu, device) in ("equal", "both-refuse", "no-rule"):
        return "as-our-cpu"
    if kind in ("equal", "size1-strides", "row-major") and facts == "bitwise" and ours_cpu[0][0] != "exc" and not all(
            _bits(x[4], y[4]) for x, y in zip(_tensors(head), _tensors(ours_cpu[0]))):
        return "not-bitwise"
    return kind


ACCEPTED = ("equal", "both-refuse", "refused-by-name", "no-rule", "size1-strides", "row-major", "as-our-cpu")


def _available(device):
    code = "import torch\nprint(torch._C._vulkan_probe()['available'] if %r == 'vulkan' else " \
           "torch.backends.mps.is_available())" % device
    r = run_python(code)
    return r.returncode == 0 and r.stdout.strip().splitlines()[-1] == "True"


@pytest.fixture(scope="module", params=DEVICES)
def answers(request):
    device = request.param
    if not _available(device):
        pytest.skip(f"no {device} device here")
    return device, ours_oracle_and_device_json(lambda d: script(PROGRAMS[device], d), device)


def kinds_of(device, triple):
    return [classify(device, facts, *answer) for (_, facts), *answer in zip(PROGRAMS[device], *triple)]


def test_generated_device_calls_reach_every_class_of_answer(answers):
    device, triple = answers
    kinds = kinds_of(device, triple)
    assert kinds.count("equal") > COUNT // 3
    assert kinds.count("both-refuse") > 5


@pytest.mark.parametrize("index", range(COUNT))
def test_generated_device_program_matches_upstream(answers, index):
    device, (ours_cpu, theirs, mine) = answers
    program, facts = PROGRAMS[device][index]
    kind = classify(device, facts, ours_cpu[index], theirs[index], mine[index])
    assert kind in ACCEPTED, (f"{kind} on {device}\n{program}\nours on {device}: {mine[index]}\n"
                              f"ours on cpu: {ours_cpu[index]}\nupstream on cpu: {theirs[index]}")


# The generated programs' differences, shrunk: .to() naming the device a
# tensor is on without an index gave a row-major copy (a write into it did not
# reach the tensor); embedding's table gradient was made on the CPU beside an
# mps table (refused as a mix of devices, where the mps device's refusal of
# the accumulating write names it); the gradient of a CPU tensor moved to a
# device came back on the device (the move's rule restored the dtype only); a
# zero-dimensional CPU tensor beside a vulkan operand was refused as a mix of
# devices (it is a scalar to every device); and the vulkan in-place add
# refused shapes that do not broadcast into its receiver by its own name, not
# with upstream's error. Where upstream refuses, its exception type is asked for.
REPRODUCERS = [
    ("mps", "x = dev(leaf((31, 6), 'float32', 'pos', 1))[..., ::2]\nout = x.to(DEV)"),
    ("mps", "x = dev(leaf((3, 4), 'float32', 'normal', 2))\nx.to(DEV).add_(1)\nout = x"),
    ("mps", "x = dev(leaf((3, 4), 'float16', 'normal', 3)).t()\nx.to(DEV, torch.float16).mul_(2)\nout = x"),
    ("mps", "x = dev(leaf((2, 3), 'float32', 'normal', 4))\ny = x.to(device=torch.device(DEV))\ny[0] = 5\nout = x"),
    ("mps", "out = F.embedding(dev(torch.tensor([0, 2, 2])), dev(leaf((3, 4), 'float32', 'normal', 5, True)))"),
    ("mps", "out = F.embedding(dev(torch.tensor([[1], [0]])), dev(leaf((3, 2), 'float16', 'normal', 6, True)), "
            "padding_idx=0)"),
    ("mps", "out = dev(leaf((3, 4), 'float32', 'normal', 17, True)) * 2"),
    ("mps", "out = dev(leaf((2, 5), 'float16', 'normal', 18, True)).t().softmax(-1)"),
    ("vulkan", "out = dev(leaf((3, 33), 'float32', 'edge', 19, True)) * 2.5"),
    ("vulkan", "out = dev(leaf((2, 3), 'float32', 'normal', 7)) + host(leaf((), 'float32', 'edge', 8))"),
    ("vulkan", "out = host(leaf((), 'float32', 'pos', 9)) * dev(leaf((31,), 'float32', 'normal', 10))"),
    ("vulkan", "out = dev(leaf((1025,), 'float32', 'normal', 11)) / host(leaf((), 'float32', 'pos', 12))"),
    ("vulkan", "x = dev(leaf((1, 4), 'float32', 'normal', 13))\n"
               "x.add_(dev(leaf((7, 4), 'float32', 'normal', 14)))\nout = x"),
    ("vulkan", "x = dev(leaf((2, 3), 'float32', 'normal', 15))\n"
               "x.add_(dev(leaf((3, 2), 'float32', 'normal', 16)))\nout = x"),
]


@pytest.fixture(scope="module")
def reproducer_answers():
    """Each device's answers to its reproducers (None: no such device here)."""
    answers = {}
    for device in DEVICES:
        progs = [(p, "") for d, p in REPRODUCERS if d == device]
        available = _available(device)
        answers[device] = ours_oracle_and_device_json(lambda d: script(progs, d), device) if available else None
    return answers


@pytest.mark.parametrize("index", [pytest.param(i, id=f"{d}-{p.splitlines()[-1][:60]}")
                                   for i, (d, p) in enumerate(REPRODUCERS)])
def test_shrunk_device_reproducer_matches_upstream(reproducer_answers, index):
    device, program = REPRODUCERS[index]
    if reproducer_answers[device] is None:
        pytest.skip(f"no {device} device here")
    at = [i for i, (d, _) in enumerate(REPRODUCERS) if d == device].index(index)
    ours_cpu, theirs, mine = (a[at] for a in reproducer_answers[device])
    kind = classify(device, "", ours_cpu, theirs, mine)
    if theirs[0][0] == "exc":
        kind = "both-refuse" if mine[0][:2] == theirs[0][:2] else "different"
    assert kind in ACCEPTED, f"{kind}\n{program}\nours on {device}: {mine}\nupstream on cpu: {theirs}"
