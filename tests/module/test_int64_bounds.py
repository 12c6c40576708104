"""Values at the int64 limits, against upstream: index values at and near
+-2**63 on every index path, ranges whose span passes int64, sizes given by
`__index__` objects, empty tensors with huge dimensions, slice bounds past
int64, iterators as data, and arguments upstream refuses as too wide.

Each case runs in its own process under an 8 GiB address-space cap, so a
size that would be allocated fails there instead of taking the machine."""
import json

import pytest

from conftest import run_oracle, run_python

SCRIPT = r'''
import itertools, json, resource, warnings
import numpy as np
import torch
import torch.nn.functional as F
resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))
warnings.simplefilter("ignore")
x = torch.arange(100)[10:20]
m = torch.arange(20).view(2, 10)
class Index:
    def __index__(self):
        return 2
def outcome(f):
    try:
        r = f()
    except Exception as e:
        return [type(e).__name__, str(e).split("\n")[0]]
    if isinstance(r, torch.Tensor):
        return ["tensor", str(r.dtype), list(r.shape), r.tolist() if 0 < r.numel() <= 64 or r.dim() == 1 else None]
    return ["value", repr(r)]
print(json.dumps(outcome(lambda: {expr})))
'''

# Index paths, each with the index value `v` in an int64 tensor.
INDEX_PATHS = {
    "index_select": "x.index_select(0, torch.tensor([v, 0]))",
    "index_select_dim1": "m.index_select(1, torch.tensor([0, v]))",
    "gather": "x.gather(0, torch.tensor([v, 0]))",
    "index": "x[torch.tensor([v, 0])]",
    "index_2d": "m[torch.tensor([v]), 1:]",
    "index_put_": "x.clone().index_put_((torch.tensor([v]),), torch.tensor(5))",
    "setitem": "x.clone().__setitem__(torch.tensor([0, v]), 7)",
    "scatter": "x.clone().scatter(0, torch.tensor([v, 0]), x[:2])",
    "index_add": "x.clone().index_add(0, torch.tensor([v, 0]), x[:2])",
    "index_copy": "x.clone().index_copy(0, torch.tensor([v, 0]), x[:2])",
    "embedding": "F.embedding(torch.tensor([0, v]), torch.ones(5, 3))",
}
LIMITS = {"max": "2**63 - 1", "max_less_1": "2**63 - 2", "min": "-2**63", "min_plus_1": "-2**63 + 1",
          "2**62": "2**62", "2**32": "2**32"}

INDEX_CASES = [pytest.param(expr.replace("v", "(" + value + ")"), id=f"{path}-{name}")
               for path, expr in INDEX_PATHS.items() for name, value in LIMITS.items()]

OTHER_CASES = [pytest.param(expr, id=name) for name, expr in [
    # Ranges whose span end - start passes int64, and those just inside it.
    ("arange_span_2**63", "torch.arange(-2**62, 2**62, 2**61)"),
    ("arange_to_max", "torch.arange(0, 2**63 - 1, 2**62)"),
    ("arange_from_min", "torch.arange(-2**63, 0, 2**62)"),
    ("arange_down_span", "torch.arange(2**62, -2**62, -2**61)"),
    ("arange_inside", "torch.arange(-2**62, 2**62 - 1, 2**61)"),
    ("arange_negative_step", "torch.arange(2**62, -2**62 + 1, -2**61)"),
    ("arange_min_to_zero_step_2**61", "torch.arange(-2**62, 0, 2**61)"),
    ("arange_near_max", "torch.arange(2**63 - 5, 2**63 - 1, 2)"),
    ("arange_near_min", "torch.arange(-2**63, -2**63 + 6, 3)"),
    # Iterators, generators and other non-sequences as data.
    ("tensor_list_iterator", "torch.tensor(iter([1, 2, 3]))"),
    ("tensor_generator", "torch.tensor(i for i in range(3))"),
    ("tensor_set", "torch.tensor({1, 2})"),
    ("tensor_dict", "torch.tensor({1: 2})"),
    ("tensor_map", "torch.tensor(map(int, [1, 2]))"),
    ("tensor_nested_iterator", "torch.tensor([iter([1, 2])])"),
    ("tensor_nested_after_list", "torch.tensor([[1], iter([1])])"),
    ("tensor_iterator_float_dtype", "torch.tensor(iter([1, 2]), dtype=torch.float32)"),
    ("tensor_iterator_int_dtype", "torch.tensor(iter([1, 2]), dtype=torch.int64)"),
    ("tensor_nested_iterator_bool", "torch.tensor([iter([1])], dtype=torch.bool)"),
    ("tensor_range", "torch.tensor(range(3))"),
    ("legacy_iterator", "torch.Tensor(iter([1, 2]))"),
    ("as_tensor_iterator", "torch.as_tensor(iter([1, 2]))"),
    # Sizes given by numpy integers and other __index__ objects.
    ("zeros_numpy_list", "torch.zeros([np.int64(2), 3])"),
    ("zeros_numpy_varargs", "torch.zeros(np.int64(2), 3)"),
    ("zeros_numpy_int32", "torch.zeros(np.int32(2), np.int16(3))"),
    ("ones_index_object", "torch.ones(Index(), 3)"),
    ("empty_index_list", "torch.empty([Index(), Index()]).shape"),
    ("view_numpy", "torch.arange(6).view(np.int64(2), 3)"),
    ("reshape_numpy_inferred", "torch.arange(6).reshape(np.int32(2), -1)"),
    ("reshape_numpy_tuple", "torch.arange(6).reshape((np.int64(3), np.int64(2)))"),
    ("full_numpy", "torch.full((np.int64(2),), 1.5)"),
    # Empty tensors with huge dimensions, and counts that overflow first.
    ("empty_2**62_0", "torch.empty(2**62, 0)"),
    ("zeros_3_2**62_0", "torch.zeros(3, 2**62, 0)"),
    ("ones_2**62_0_2**62", "torch.ones(2**62, 0, 2**62)"),
    ("full_2**62_0", "torch.full((2**62, 0), 1.0)"),
    ("empty_2**62_0_stride", "torch.empty(2**62, 0).stride()"),
    ("empty_2**32_2**32_0", "torch.empty(2**32, 2**32, 0)"),
    ("view_count_overflow", "torch.empty(0).view(2**32, 2**32, 0)"),
    ("reshape_count_overflow", "torch.empty(0).reshape(2**32, 2**32, 0)"),
    ("view_zero_first", "torch.empty(0).view(0, 2**32, 2**32)"),
    ("view_2**62_0", "torch.empty(0).view(2**62, 0)"),
    # Joined sizes past int64 are refused (a sum of 2**64 is 0, as upstream adds them).
    ("cat_sum_2**63", "torch.cat([torch.zeros(2**62, 0)] * 2)"),
    ("cat_sum_2**63_dim1", "torch.cat([torch.zeros(0, 2**62)] * 2, 1)"),
    ("cat_sum_max_plus_1", "torch.cat([torch.zeros(2**63 - 1, 0), torch.zeros(1, 0)])"),
    ("cat_sum_2**64", "torch.cat([torch.zeros(2**62, 0)] * 4)"),
    ("cat_sum_max", "torch.cat([torch.zeros(2**63 - 2, 0), torch.zeros(1, 0)])"),
    ("stack_sum_2**63", "torch.stack([torch.zeros(2**62, 0)] * 2)"),
    ("stack_count_2**64", "torch.stack([torch.zeros(2**62, 0)] * 4)"),
    ("stack_last_dim", "torch.stack([torch.zeros(2**62, 0)] * 4, 2)"),
    # Slice bounds past int64 clamp as Python clamps them.
    ("slice_stop_2**63", "torch.arange(10)[:2**63]"),
    ("slice_start_-10**30", "torch.arange(10)[-10**30:3]"),
    ("slice_start_-2**63", "torch.arange(10)[-2**63:3]"),
    ("slice_stop_10**30", "torch.arange(10)[2:10**30]"),
    ("slice_start_2**62", "torch.arange(10)[2**62:]"),
    ("slice_2d_huge", "torch.arange(12).view(3, 4)[-10**20:10**20, 1:2**64]"),
    ("slice_setitem_huge", "torch.zeros(4).__setitem__(slice(1, 10**30), 1.0)"),
    # Arguments wider than upstream takes.
    ("set_num_threads_2**31", "torch.set_num_threads(2**31)"),
    ("set_num_threads_2**63", "torch.set_num_threads(2**63)"),
    ("set_num_threads_below_int32", "torch.set_num_threads(-2**31 - 1)"),
    ("set_num_threads_zero", "torch.set_num_threads(0)"),
    ("frombuffer_strided", "torch.frombuffer(memoryview(bytearray(range(10)))[::2], dtype=torch.uint8)"),
    ("frombuffer_slice", "torch.frombuffer(memoryview(bytearray(range(10)))[2:6], dtype=torch.uint8)"),
]]


def outcome(run, expr):
    return json.loads(run(SCRIPT.replace("{expr}", expr)).strip().splitlines()[-1])


def ours(code):
    r = run_python(code)
    assert r.returncode == 0, r.stderr[-3000:]
    return r.stdout


@pytest.mark.parametrize("expr", INDEX_CASES + OTHER_CASES)
def test_matches_upstream(expr):
    assert outcome(ours, expr) == outcome(run_oracle, expr)


# Repeated sizes past int64 are refused with upstream's exception type (its
# messages come from several later stages); an empty result repeats nothing.
@pytest.mark.parametrize("expr", [
    "torch.zeros(2**62, 0).repeat(2, 1)", "torch.zeros(2**62, 0).repeat(4, 1)", "torch.zeros(2**62, 0).repeat(3, 5)",
    "torch.zeros(2**62, 0).tile(4, 1)", "torch.zeros(2**62, 0).T.repeat(1, 4)", "torch.zeros(0).repeat(2**40, 2**40)",
    "torch.zeros(2, 0).repeat(2**62, 1, 3)",
])
def test_repeat_sizes_match_upstream(expr):
    mine, want = outcome(ours, expr), outcome(run_oracle, expr)
    assert mine[0] == want[0] and (mine[0] != "tensor" or mine == want), (mine, want)


def test_endless_iterator_is_refused_without_reading_it():
    """An endless iterator is refused at once (upstream names its type with
    its module, "itertools.count"; ours by its name)."""
    r = run_python(SCRIPT.replace("{expr}", "torch.tensor(itertools.count())"))
    assert r.returncode == 0, r.stderr[-3000:]
    kind, message = json.loads(r.stdout.strip().splitlines()[-1])
    assert kind == "RuntimeError" and message.startswith("Could not infer dtype of ")


# Index paths this build does not serve: at every limit they refuse by the
# operator's name before any index is read, through the method and the
# operator key alike (upstream serves them; ours must never read memory).
PLACEHOLDER_PATHS = {
    "take": ("x.take(torch.tensor([v, 0]))", "TensorBase.take"),
    "put_": ("x.clone().put_(torch.tensor([v]), torch.tensor([5]))", "TensorBase.put_"),
    "scatter_add": ("x.clone().scatter_add(0, torch.tensor([v, 0]), x[:2])", "TensorBase.scatter_add"),
    "scatter_add_": ("x.clone().scatter_add_(0, torch.tensor([v, 0]), x[:2])", "TensorBase.scatter_add_"),
    "aten_take": ("torch.ops.aten.take.default(x, torch.tensor([v, 0]))", "aten.take.default"),
    "aten_put_": ("torch.ops.aten.put_.default(x.clone(), torch.tensor([v]), torch.tensor([5]))", "aten.put_.default"),
    "aten_scatter_add": ("torch.ops.aten.scatter_add.default(x.clone(), 0, torch.tensor([v, 0]), x[:2])",
                         "aten.scatter_add.default"),
}
PLACEHOLDER_CASES = [pytest.param(expr.replace("v", "(" + value + ")"), refused, id=f"{path}-{name}")
                     for path, (expr, refused) in PLACEHOLDER_PATHS.items() for name, value in LIMITS.items()]


@pytest.mark.parametrize("expr,refused", PLACEHOLDER_CASES)
def test_unserved_index_paths_refuse_by_name(expr, refused):
    kind, message = outcome(ours, expr)
    assert kind == "NotImplementedError"
    assert message.endswith("not implemented in torch._C shim: " + refused), message
