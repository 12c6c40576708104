"""The operator calls that subscripting emits, recorded by a dispatch mode
that answers every call with its first argument (so the walk runs whatever
operators are built). Values are checked against upstream in test_members."""
import json
import textwrap

import pytest

from conftest import run_python

RECORDER = r'''
import json, warnings
warnings.simplefilter("ignore")
import torch
from torch.utils._python_dispatch import TorchDispatchMode

def short(a):
    if isinstance(a, torch.Tensor):
        return "T%d" % a.dim()
    if isinstance(a, (list, tuple)):
        return [short(v) for v in a]
    return a

class Rec(TorchDispatchMode):
    def __init__(self):
        super().__init__()
        self.calls = []
    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        self.calls.append([str(func)] + [short(a) for a in args])
        if str(func) == "aten.scalar_tensor.default":
            return torch.tensor(args[0], dtype=(kwargs or {}).get("dtype"))
        if str(func) == "aten._local_scalar_dense.default":
            return 1
        return args[0]

x = torch.tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
t = torch.tensor([0, 1])
m = torch.tensor([[True, False, True], [False, True, True]])

def get(expr):
    with Rec() as r:
        try:
            eval(expr)
        except Exception as e:
            return [type(e).__name__, str(e)]
    return r.calls

def put(index_expr, value_expr):
    with Rec() as r:
        try:
            exec("x[" + index_expr + "] = " + value_expr)
        except Exception as e:
            return [type(e).__name__, str(e)]
    return r.calls
'''

GET = [
    ("int", "x[0]", [["aten.select.int", "T2", 0, 0]]),
    ("int-pair", "x[0, 1]", [["aten.select.int", "T2", 0, 0], ["aten.select.int", "T2", 0, 1]]),
    ("full-slice-int", "x[:, 1]", [["aten.select.int", "T2", 1, 1]]),
    ("slice", "x[0:1]", [["aten.slice.Tensor", "T2", 0, 0, 1, 1]]),
    ("slice-step", "x[::2]", [["aten.slice.Tensor", "T2", 0, None, None, 2]]),
    ("none", "x[None]", [["aten.unsqueeze.default", "T2", 0]]),
    ("none-after-slice", "x[:, None]", [["aten.unsqueeze.default", "T2", 1]]),
    ("mask", "x[m]", [["aten.index.Tensor", "T2", ["T2"]]]),
    ("list", "x[[0, 1]]", [["aten.lift_fresh.default", "T1"], ["aten.index.Tensor", "T2", ["T1"]]]),
    ("list-as-tuple", "x[[slice(None)]]", [["aten.alias.default", "T2"]]),
    ("ellipsis-list", "x[..., [-2]]", [["aten.lift_fresh.default", "T1"],
                                       ["aten.index.Tensor", "T2", [None, "T1"]]]),
    ("mixed-int-tensor", "x[0, t]", [["aten.select.int", "T2", 0, 0], ["aten.index.Tensor", "T2", ["T1"]]]),
    ("mixed-slice-tensor", "x[1:, t]", [["aten.slice.Tensor", "T2", 0, 1, None, 1],
                                        ["aten.index.Tensor", "T2", [None, "T1"]]]),
    # A 0-dim integer tensor reads as its integer, a select.
    ("0d-int", "x[torch.tensor(1)]", [["aten.lift_fresh.default", "T0"],
                                      ["aten._local_scalar_dense.default", "T0"],
                                      ["aten.select.int", "T2", 0, 1]]),
    ("0d-int-tensor", "x[torch.tensor(1), t]", [["aten.lift_fresh.default", "T0"],
                                                ["aten._local_scalar_dense.default", "T0"],
                                                ["aten.select.int", "T2", 0, 1],
                                                ["aten.index.Tensor", "T2", ["T1"]]]),
    ("mixed-0d-int", "x[torch.tensor(1), 1:]", [["aten.lift_fresh.default", "T0"],
                                                ["aten._local_scalar_dense.default", "T0"],
                                                ["aten.select.int", "T2", 0, 1],
                                                ["aten.slice.Tensor", "T2", 0, 1, None, 1]]),
    ("all-tensors", "x[t, t]", [["aten.index.Tensor", "T2", ["T1", "T1"]]]),
    # A lone slice is a slice; an index that walks every dimension whole, an alias.
    ("full", "x[:]", [["aten.slice.Tensor", "T2", 0, None, None, 1]]),
    ("ellipsis", "x[...]", [["aten.alias.default", "T2"]]),
    ("empty-tuple", "x[()]", [["aten.alias.default", "T2"]]),
    ("whole-range", "x[:, 0:3]", [["aten.alias.default", "T2"]]),
    ("two-ellipses", "x[..., ...]", ["IndexError", "an index can only have a single ellipsis ('...')"]),
    ("python-bool", "x[True]", ["NotImplementedError",
                                "not implemented in torch._C shim: TensorBase.__getitem__ with a Python bool index"]),
    ("python-bool-mixed", "x[0, True, t]", [
        "NotImplementedError",
        "not implemented in torch._C shim: TensorBase.__getitem__ with a Python bool index mixed with other indices"]),
    # Any other tensor is recorded where it stands; index.Tensor judges its dtype.
    ("0d-float-mixed", "x[torch.tensor(1.0), 1:]", [["aten.lift_fresh.default", "T0"],
                                                   ["aten.slice.Tensor", "T2", 1, 1, None, 1],
                                                   ["aten.index.Tensor", "T2", ["T0"]]]),
    ("0d-mask", "x[torch.tensor(True)]", [["aten.lift_fresh.default", "T0"], ["aten.unsqueeze.default", "T2", 0],
                                          ["aten._local_scalar_dense.default", "T0"],
                                          ["aten.lift_fresh.default", "T1"],
                                          ["aten.index.Tensor", "T2", ["T1"]]]),
    ("mask-then-none", "x[m, None]", [["aten.unsqueeze.default", "T2", 2], ["aten.index.Tensor", "T2", ["T2"]]]),
    ("too-many", "x[0, 1, :]", ["IndexError", "too many indices for tensor of dimension 2"]),
    ("object", "x[object()]", ["NotImplementedError",
                               "not implemented in torch._C shim: TensorBase.__getitem__ with an index of type object"]),
]

PUT = [
    ("fill-row", "0", "3.0", [["aten.scalar_tensor.default", 3.0], ["aten.select.int", "T2", 0, 0],
                              ["aten.fill_.Tensor", "T2", "T0"]]),
    ("copy-full", ":", "x", [["aten.copy_.default", "T2", "T2"]]),
    ("fill-full", "...", "2.0", [["aten.scalar_tensor.default", 2.0], ["aten.fill_.Tensor", "T2", "T0"]]),
    ("index-put", "t", "5", [["aten.scalar_tensor.default", 5], ["aten.index_put_.default", "T2", ["T1"], "T0",
                                                                 False]]),
    ("index-put-second", ":, t", "5", [["aten.scalar_tensor.default", 5],
                                       ["aten.index_put_.default", "T2", [None, "T1"], "T0", False]]),
    # Stepped slices are views like any other: the value is written through them.
    ("stepped", ":, 0::2", "1.0", [["aten.scalar_tensor.default", 1.0], ["aten.slice.Tensor", "T2", 1, 0, None, 2],
                                   ["aten.fill_.Tensor", "T2", "T0"]]),
    ("stepped-two", "::2, ::2", "1.0", [["aten.scalar_tensor.default", 1.0],
                                        ["aten.slice.Tensor", "T2", 0, None, None, 2],
                                        ["aten.slice.Tensor", "T2", 1, None, None, 2],
                                        ["aten.fill_.Tensor", "T2", "T0"]]),
    ("stepped-empty", "5::2", "1.0", [["aten.scalar_tensor.default", 1.0], ["aten.slice.Tensor", "T2", 0, 5, None, 2],
                                      ["aten.fill_.Tensor", "T2", "T0"]]),
    # None makes its dimension before the index tensors are placed.
    ("none-index", "None, t", "5", [["aten.scalar_tensor.default", 5], ["aten.unsqueeze.default", "T2", 0],
                                    ["aten.index_put_.default", "T2", [None, "T1"], "T0", False]]),
    # Basic items first, then one index_put_ into the view they make.
    ("mixed", "0, t", "1.0", [["aten.scalar_tensor.default", 1.0], ["aten.select.int", "T2", 0, 0],
                              ["aten.index_put_.default", "T2", ["T1"], "T0", False]]),
    ("0d-int", "torch.tensor(1)", "1.0", [["aten.lift_fresh.default", "T0"], ["aten._local_scalar_dense.default", "T0"],
                                          ["aten.scalar_tensor.default", 1.0], ["aten.select.int", "T2", 0, 1],
                                          ["aten.fill_.Tensor", "T2", "T0"]]),
    ("python-bool", "True", "1.0", [
        "NotImplementedError", "not implemented in torch._C shim: TensorBase.__setitem__ with a Python bool index"]),
]


@pytest.fixture(scope="module")
def recorded():
    code = RECORDER + textwrap.dedent('''
        out = {"get": {}, "put": {}}
        for name, expr, _ in GET:
            out["get"][name] = get(expr)
        for name, index, value, _ in PUT:
            out["put"][name] = put(index, value)
        print(json.dumps(out))
    ''')
    r = run_python("GET = %r\nPUT = %r\n" % (GET, PUT) + code)
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("name,expected", [pytest.param(n, e, id=n) for n, _, e in GET])
def test_getitem_walk(recorded, name, expected):
    assert recorded["get"][name] == expected


@pytest.mark.parametrize("name,expected", [pytest.param(n, e, id=n) for n, _, _, e in PUT])
def test_setitem_walk(recorded, name, expected):
    assert recorded["put"][name] == expected
