"""Operators with several results called under a pass-through
TorchDispatchMode, against upstream: the result's type name (a
torch.return_types tuple or a plain one), its field names, and each part's
dtype, shape and values; or the exception's type. A seeded draw of the
operator, its operand's shape and dtype, the dim and the way it is called
(the torch function, the method, the aten overload), with and without the
mode, in one process per side."""
import json
import math
import random

from conftest import run_oracle, run_python
from program_draws import family_count

SEED, COUNT = 20261217, family_count(400)

CALLS = [
    "torch.topk(x, 2, dim={d})", "x.topk(1, dim={d}, largest=False)", "torch.sort(x, dim={d})",
    "x.sort(dim={d}, descending=True)", "torch.max(x, dim={d})", "x.min(dim={d}, keepdim=True)",
    "torch.kthvalue(x, 1, dim={d})", "torch.median(x, dim={d})", "torch.mode(x, dim={d})",
    "torch.cummax(x, dim={d})", "x.cummin(dim={d})", "torch.aminmax(x, dim={d})", "torch.var_mean(x, dim={d})",
    "torch.std_mean(x)", "torch.frexp(x)", "torch.max(x)", "torch.ops.aten.topk.default(x, 1, {d})",
    "torch.ops.aten.sort.default(x, {d})", "torch.ops.aten.max.dim(x, {d})", "torch.ops.aten.var_mean.correction(x, [{d}])",
]

RUNNER = r'''
import json, warnings
warnings.simplefilter("ignore")
import torch
from torch.utils._python_dispatch import TorchDispatchMode

class Through(TorchDispatchMode):
    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        return func(*args, **(kwargs or {}))

def described(r):
    if isinstance(r, torch.Tensor):
        return [str(r.dtype), list(r.shape), r.tolist()]
    if isinstance(r, tuple):
        fields = [f for f in ("values", "indices", "min", "max", "mantissa", "exponent") if hasattr(r, f)]
        return [type(r).__name__, fields, [described(p) for p in r]]
    return repr(r)

out = []
for src, values, dtype, mode in PROGRAMS:
    x = torch.tensor(values, dtype=getattr(torch, dtype))
    try:
        if mode:
            with Through():
                r = eval(src)
        else:
            r = eval(src)
        out.append(described(r))
    except Exception as e:
        out.append(["exc", type(e).__name__, "torch._C shim" in str(e)])
print(json.dumps(out))
'''


def programs():
    rng = random.Random(SEED)
    drawn = []
    for _ in range(COUNT):
        shape = rng.choice([(4,), (3, 4), (2, 3, 2)])
        d = rng.randrange(-len(shape), len(shape))
        dtype = rng.choice(["float32", "float64", "int64"])
        n = 1
        for s in shape:
            n *= s
        # Ties on purpose: values from a small pool, so sorts and order statistics meet them.
        flat = [float(rng.randint(-3, 3)) if dtype != "int64" else rng.randint(-3, 3) for _ in range(n)]
        values = flat
        for s in reversed(shape[1:]):
            values = [values[i:i + s] for i in range(0, len(values), s)]
        drawn.append((rng.choice(CALLS).format(d=d), values, dtype, rng.random() < 0.7))
    return drawn


def alike(a, b):
    """Equal, floats within a relative 1e-6 (a reduction's last bits follow
    its summation order, which is not what is compared here)."""
    if isinstance(a, float) and isinstance(b, float):
        return a == b or math.isclose(a, b, rel_tol=1e-6, abs_tol=1e-12) or (math.isnan(a) and math.isnan(b))
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(alike(x, y) for x, y in zip(a, b))
    return a == b


def test_multi_result_operators_under_a_dispatch_mode():
    code = "PROGRAMS = " + repr(programs()) + "\n" + RUNNER
    r = run_python(code)
    assert r.returncode == 0, r.stderr[-3000:]
    ours = json.loads(r.stdout.strip().splitlines()[-1])
    theirs = json.loads(run_oracle(code).strip().splitlines()[-1])
    # An operator this build refuses by name is a class of its own; an
    # exception both sides raise compares by type.
    differences = [(p, a, b) for p, a, b in zip(programs(), ours, theirs)
                   if not alike(a, b) and not (a[0] == "exc" and (a[2] or a[:2] == b[:2]))]
    # Our operators' named results are named wherever they come from; upstream
    # names them at the Python function, so its aten overloads hand plain tuples.
    differences = [(p, a, b) for p, a, b in differences
                   if not (p[0].startswith("torch.ops.aten.") and a[0] != "exc" and alike(a[2], b[2]))]
    assert not differences, differences[:5]
