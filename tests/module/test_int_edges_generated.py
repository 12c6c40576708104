"""A fixed-seed generated comparison with upstream of integers at the edges
of int64 in every kind of integer slot: an int, an int list, a symbolic size
(SymInt) and a list of them, a number (Scalar) and a number in a tensor slot,
through torch.* functions, tensor methods and operator overloads called
directly (torch.ops.aten.<op>.<overload>). The values are the edges
2**63 - 1, 2**63, -2**63, -2**63 - 1, +-2**64, bools, small integers, a float
and numpy's integers at the same edges. A second family gives the int
slots and int lists of operator overloads called directly values of every
kind: numpy's bool, integers and floating scalars, arrays of no and of one
dimension, tensors of one element (integral, bool, floating) and of more,
Python ints, bools, floats, None, tuples and ranges - alone and as list
elements.

Each call runs on both sides: a result must carry upstream's dtype, shape
and values, a refusal upstream's exception type. A refusal by name where
upstream computes is accepted and counted apart."""
import random

from conftest import generated_comparison
from program_draws import family_count

SEED, COUNT = 20261214, family_count(400)

# (slot kind, call): {v} is the edge value.
CALLS = [
    ("int", "torch.ops.aten.select.int(t, 0, {v})"), ("int", "torch.ops.aten.select.int(t, {v}, 0)"),
    ("int", "torch.ops.aten.select.int(t, 0, index={v})"), ("int", "t.select(0, {v})"),
    ("int", "torch.select(t, {v}, 0)"), ("int", "t.unsqueeze({v})"),
    ("int", "torch.ops.aten.unsqueeze.default(t, {v})"), ("int", "torch.sum(t, {v})"),
    ("int", "torch.ops.aten.transpose.int(t2, {v}, 0)"), ("int", "t2.transpose(0, {v})"),
    ("int", "torch.ops.aten.slice.Tensor(t, 0, 0, {v})"), ("int", "torch.ops.aten.slice.Tensor(t, 0, {v})"),
    ("int[]", "torch.ops.aten.sum.dim_IntList(t, [{v}])"), ("int[]", "torch.ops.aten.sum.dim_IntList(t, {v})"),
    ("int[]", "t.sum([{v}])"), ("int[]", "torch.ops.aten.permute.default(t, [{v}])"),
    ("int[]", "torch.ops.aten.amax.default(t, [{v}])"),
    ("SymInt[]", "torch.ops.aten.view.default(t, [{v}])"), ("SymInt[]", "torch.ops.aten.view.default(t, [1, {v}])"),
    ("SymInt[]", "torch.ops.aten.view.default(t, size=({v},))"), ("SymInt[]", "torch.ops.aten.view.default(t, {v})"),
    ("SymInt[]", "t.view({v})"), ("SymInt[]", "t.view(1, {v})"), ("SymInt[]", "t.reshape({v}, 2)"),
    ("SymInt[]", "torch.ones({v})"), ("SymInt[]", "torch.zeros(2, {v})"),
    ("SymInt[]", "torch.ops.aten.ones.default([{v}])"), ("SymInt[]", "torch.ops.aten.empty.memory_format([2, {v}]).shape"),
    ("SymInt[]", "t.expand({v})"), ("SymInt[]", "torch.ops.aten.expand.default(t, [{v}])"),
    ("SymInt[]", "torch.roll(t, {v})"), ("SymInt[]", "t.roll({v}, 0)"),
    ("SymInt[]", "torch.ops.aten.roll.default(t, [{v}])"), ("SymInt[]", "t.new_zeros(({v},))"),
    ("Scalar", "ti + {v}"), ("Scalar", "t * {v}"), ("Scalar", "torch.add(ti, {v})"), ("Scalar", "ti.sub({v})"),
    ("Scalar", "torch.ops.aten.add.Scalar(ti, {v})"), ("Scalar", "torch.ops.aten.mul.Scalar(t, {v})"),
    ("Scalar", "torch.full((2,), {v})"), ("Scalar", "torch.ops.aten.full.default([2], {v})"),
    ("Scalar", "ti.clone().fill_({v})"), ("Scalar", "torch.ops.aten.add.Tensor(ti, ti, alpha={v})"),
    ("Scalar", "torch.clamp(ti, {v})"), ("Scalar", "ti.eq({v})"), ("Scalar", "t.new_full((2,), {v})"),
    ("tensor", "torch.ops.aten.add.Tensor(ti, {v})"), ("tensor", "torch.ops.aten.mul.Tensor(t, {v})"),
    ("tensor", "torch.ops.aten.eq.Tensor(ti, {v})"), ("tensor", "torch.ops.aten.sub.Tensor(t, {v})"),
]
EDGES = ["2**63 - 1", "2**63", "-2**63", "-2**63 - 1", "2**64", "-2**64", "True", "False", "0", "1", "-1", "2",
         "2.0"]
NUMPY_EDGES = ["np.int64(2**63 - 1)", "np.int64(-2**63)", "np.uint64(2**63)", "np.uint64(2**64 - 1)", "np.int32(-3)"]


# Int slots (int, SymInt) and int lists (int[], int[N], SymInt[], SymInt[N])
# of overloads called directly: {v} is a value of KIND_VALUES.
KIND_CALLS = [
    "torch.ops.aten.unsqueeze.default(t2, {v})", "torch.ops.aten.unsqueeze.default(t2, dim={v})",
    "torch.ops.aten.select.int(t2, 0, {v})", "torch.ops.aten.select.int(t2, {v}, 0)",
    "torch.ops.aten.slice.Tensor(t2, 0, 0, {v})", "torch.ops.aten.slice.Tensor(t2, 1, {v})",
    "torch.ops.aten._softmax.default(t2, {v}, False)", "torch.ops.aten.transpose.int(t2, {v}, 0)",
    "len(torch.ops.aten.split.Tensor(t2, {v}))", "torch.ops.aten.cumsum.default(t2, {v})",
    "torch.ops.aten.sum.dim_IntList(t2, {v})", "torch.ops.aten.sum.dim_IntList(t2, [{v}])",
    "torch.ops.aten.sum.dim_IntList(t2, [0, {v}])", "torch.ops.aten.sum.dim_IntList(t2, dim={v})",
    "torch.ops.aten.amax.default(t2, {v})", "torch.ops.aten.amax.default(t2, ({v},))",
    "torch.ops.aten.squeeze.dims(t2, {v})", "torch.ops.aten.squeeze.dims(t2, [{v}])",
    "torch.ops.aten.flip.default(t2, {v})", "torch.ops.aten.flip.default(t2, [{v}, 0])",
    "torch.ops.aten.permute.default(t2, [{v}, 0])", "torch.ops.aten.permute.default(t2, ({v}, 1))",
    "torch.ops.aten.std.correction(t2, {v})", "torch.ops.aten.std.correction(t2, [{v}])",
    "torch.ops.aten.view.default(t2, {v})", "torch.ops.aten.view.default(t2, [{v}, -1])",
    "torch.ops.aten.view.default(t2, size=[-1, {v}])", "torch.ops.aten.new_zeros.default(t2, {v})",
    "torch.ops.aten.new_zeros.default(t2, [{v}, 2])", "torch.ops.aten.expand.default(t2, [2, {v}])",
    "torch.ops.aten.roll.default(t2, {v})", "torch.ops.aten.roll.default(t2, [{v}])",
    "torch.ops.aten.roll.default(t2, [1], {v})", "torch.ops.aten.roll.default(t2, [1], [{v}])",
    "torch.ops.aten.max_pool2d.default(t4, {v})", "torch.ops.aten.max_pool2d.default(t4, [{v}, 1])",
    "torch.ops.aten.max_pool2d.default(t4, 2, {v})",
    "[x.shape for x in torch.ops.aten.split_with_sizes.default(t2, [{v}, 1])]",
]
KIND_VALUES = ["np.bool_(True)", "np.bool_(False)", "np.int64(1)", "np.int32(-1)", "np.uint8(1)", "np.float32(1.5)",
               "np.float64(1.0)", "np.array(1)", "np.array(1.5)", "np.array(True)", "np.array([1])",
               "np.array([1, 0])", "np.array([True])", "np.array([1.0])", "torch.tensor(1)", "torch.tensor(-1)",
               "torch.tensor(True)", "torch.tensor(1.5)", "torch.tensor(-1.5)", "torch.tensor([1])",
               "torch.tensor([1, 0])", "torch.tensor([True])", "torch.tensor([[1]])", "torch.tensor(1.).requires_grad_()",
               "torch.tensor(2, dtype=torch.uint8)", "True", "False", "1", "0", "-1", "1.0", "None", "(1,)",
               "[1, 0]", "range(1)", "'a'"]


def kind_programs(seed, count):
    """`count` calls of KIND_CALLS, each with a value of KIND_VALUES."""
    rng = random.Random(seed)
    return [rng.choice(KIND_CALLS).format(v=rng.choice(KIND_VALUES)) for _ in range(count)]


def programs(seed, count):
    """`count` calls: each slot kind with its edge values drawn first, most often."""
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        _, call = rng.choice(CALLS)
        value = rng.choice(EDGES[:6]) if rng.random() < 0.55 else rng.choice(EDGES + NUMPY_EDGES)
        out.append(call.format(v=value))
    return out


RUN = r'''
import json, warnings
warnings.simplefilter("ignore")
import torch
try:
    import numpy as np
except ImportError:
    np = None
t = torch.ones(2)
t2 = torch.arange(6.).reshape(2, 3)
t4 = torch.arange(16.).reshape(1, 1, 4, 4)
ti = torch.arange(2)

def run(call):
    if np is None and "np." in call:
        return ["skip"]
    try:
        r = eval(call)
    except Exception as e:
        return ["exc", type(e).__name__, str(e)[:300]]
    if isinstance(r, torch.Tensor):
        return [str(r.dtype), list(r.shape), [repr(x) for x in r.flatten().tolist()]]
    return ["py", repr(r)]

print(json.dumps([run(c) for c in CALLS]))
'''


def script(calls):
    return f"CALLS = {calls!r}\n" + RUN


REFUSED_BY_NAME = ("not implemented in torch._C shim", "no matching overload in torch._C shim")


def classify(ours, theirs):
    """equal | both-refuse | refused-by-name | skipped | different."""
    if ours == ["skip"] or theirs == ["skip"]:
        return "skipped"
    if ours[0] == "exc" and any(w in ours[2] for w in REFUSED_BY_NAME):
        return "refused-by-name"
    if ours[0] == "exc" or theirs[0] == "exc":
        return "both-refuse" if ours[:2] == theirs[:2] else "different"
    return "equal" if ours == theirs else "different"


PROGRAMS = programs(SEED, COUNT) + kind_programs(SEED + 1, family_count(600))
# Differences not mended yet (index: why).
KNOWN = {}

(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_int_edge_call_matches_upstream) = generated_comparison(
    PROGRAMS, script, lambda p, a, b: classify(a, b),
    ("equal", "both-refuse", "refused-by-name", "skipped"),
    COUNT // 8, COUNT // 4,
    lambda p: p[:60],
    known=KNOWN)
