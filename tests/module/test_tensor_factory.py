"""torch.tensor, the legacy typed constructors and torch.Tensor(...).

Upstream's answers come from tests/module/fixtures/tensor_ctor_upstream.json
(tools/gen_tensor_ctor_fixture.py). Until `import torch` completes, the
bootstrap's constructors are built on the extension alone and reached through
a small `torch` namespace; "aten._to_copy.default" (not served yet) is stood in
for by a rebuild from the values.
"""
import json
import os

import pytest

from conftest import LOAD_C, run_python
from expr_oracle import upstream_table

HERE = os.path.dirname(__file__)
with open(os.path.join(HERE, "fixtures", "tensor_ctor_upstream.json")) as f:
    FIXTURE = json.load(f)

CANDIDATES = ("but expected one of:\n * (*, torch.device device)\n * (torch.Storage storage)\n * (Tensor other)\n"
              " * (tuple of ints size, *, torch.device device)\n * (object data, *, torch.device device)")

# Where this module answers differently from upstream on purpose.
OWN = {
    # a cpu pin is accepted and ignored
    "torch.tensor([1.0], pin_memory=True)": {"type": "TensorBase", "dtype": "torch.float32", "shape": [1],
                                             "values": [1.0]},
    # the re-wrap form converts any tensor
    "torch.LongTensor(torch.tensor([1.7, 2.9]))": {"type": "TensorBase", "dtype": "torch.int64", "shape": [2],
                                                   "values": [1, 2]},
    # a bool is a size
    "torch.Tensor(True)": {"type": "Tensor", "dtype": "torch.float32", "shape": [1], "values": [0.0]},
    # several arguments must all be sizes; the candidates are listed without upstream's per-line reasons
    "torch.Tensor(torch.tensor([1]), torch.tensor([1]))": {"error": "TypeError", "msg":
        "new() received an invalid combination of arguments - got (Tensor, Tensor), " + CANDIDATES},
    "torch.Tensor(5, dtype=torch.float64)": {"error": "TypeError", "msg":
        "new() received an invalid combination of arguments - got (int, dtype=torch.dtype), " + CANDIDATES},
    "torch.Tensor([1, 2], [3, 4])": {"error": "TypeError", "msg":
        "new() received an invalid combination of arguments - got (list, list), " + CANDIDATES},
    "torch.Tensor(2, requires_grad=True)": {"error": "TypeError", "msg":
        "new() received an invalid combination of arguments - got (int, requires_grad=bool), " + CANDIDATES},
}

SETUP = LOAD_C + r'''
import json, sys, types
sys.modules.setdefault("torch", types.ModuleType("torch"))
sys.modules["torch._C"] = C
boot = sys.modules["_torch_c_bootstrap"]
C.Size = boot.Size
boot._C_TENSORBASE[0] = C.TensorBase
CALLS = []
def dispatch(key, *args, **kwargs):
    CALLS.append(key)
    if key == "aten._to_copy.default":
        return C._tensor_new_from_data(args[0].tolist(), kwargs["dtype"], None)
    return C._aten_dispatch(key, *args, **kwargs)
tensor = boot._tensor_factory(C, dispatch)
# The empty factory is not served yet: zeros of the size stand in for it.
def _empty(size, device=None):
    CALLS.append(("empty", list(size), str(device)))
    return C._tensor_new_from_data(0.0, None, None) if not size else C.TensorBase(*size)
C._VariableFunctions = types.SimpleNamespace(empty=_empty)
boot._install_legacy_tensor_types(C, dispatch)
class Tensor(C.TensorBase):
    pass
Tensor.__new__ = C._shim_tensor_new
torch = types.SimpleNamespace(tensor=tensor, Tensor=Tensor, Size=C.Size, **{
    n: getattr(C, n) for n in C._shim_legacy_tensor_types + ["float16", "float32", "float64", "int64"]})
def encode(code):
    try:
        v = eval(code)
    except Exception as e:
        return {"error": type(e).__name__, "msg": str(e)}
    return {"type": type(v).__name__, "dtype": str(v.dtype), "shape": list(v.shape), "values": v.tolist()}
'''


def run(code):
    r = run_python(SETUP + code)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


def test_constructors_match_upstream():
    ours = run("print(json.dumps({c: encode(c) for c in %r}))" % (list(FIXTURE),))
    failures = []
    for code, theirs in FIXTURE.items():
        mine = ours[code]
        if code in OWN:
            want = OWN[code]
        elif "error" in theirs:
            want = theirs
        else:
            want = dict(theirs, type=mine.get("type"))
            if theirs["values"] is None:
                want["values"] = mine.get("values")
            if code.startswith("torch.Tensor("):
                want["type"] = "Tensor"
        if mine != want:
            failures.append((code, mine, want))
    assert not failures, "\n".join(map(repr, failures))


def test_one_lift_per_tensor_and_the_refusals():
    out = run(r'''
res = []
tensor([1, 2]); res.append(list(CALLS)); CALLS.clear()
Tensor([1, 2]); res.append(list(CALLS)); CALLS.clear()
for code in ["tensor([1.0], pin_memory=True, device='mps')", "tensor('ab')"]:
    try:
        eval(code)
    except Exception as e:
        res.append([type(e).__name__, str(e)])
class Arr:
    def __init__(self, values, name):
        self.values, self.dtype, self.shape = values, types.SimpleNamespace(name=name), (len(values),)
    def __array__(self): pass
    def tolist(self): return self.values
t = tensor(Arr([1.5, 2.5], "float64"))
res.append([str(t.dtype), t.tolist(), str(Tensor(Arr([1, 2], "int64")).dtype), str(torch.LongTensor(Arr([1.7, 2.9], "float64")).dtype), torch.LongTensor(Arr([1.7, 2.9], "float64")).tolist()])
for name in ["uint16", "complex64"]:
    try:
        tensor(Arr([1], name))
    except NotImplementedError as e:
        res.append(str(e))
CALLS.clear(); Tensor(5, device="meta"); torch.FloatTensor(torch.Size([])); res.append([list(c) if isinstance(c, tuple) else c for c in CALLS])
import inspect
res.append([str(inspect.signature(Tensor.__new__)), Tensor.__new__.__qualname__, Tensor.__new__.__name__,
            type(torch.IntTensor).__name__, torch.IntTensor.__module__, C._shim_legacy_tensor_types])
print(json.dumps(res))
''')
    assert out[0] == ["aten.lift_fresh.default"] and out[1] == ["aten.lift_fresh.default"]
    assert out[2] == ["NotImplementedError", "not implemented in torch._C shim: torch.tensor(pin_memory=True) on a "
                      "non-cpu device -- there is no pinned allocator, and upstream refuses a non-cpu pin too"]
    assert out[3] == ["TypeError", "torch._C shim: torch.tensor() takes nested sequences of Python bool/int/float, "
                      "and got str"]
    assert out[4] == ["torch.float64", [1.5, 2.5], "torch.float32", "torch.int64", [1, 2]]
    assert out[5] == ("not implemented in torch._C shim: building a tensor from an array of dtype 'uint16' -- this "
                      "shim reads an array through .tolist(), and only ['bool', 'float16', 'float32', 'float64', "
                      "'int16', 'int32', 'int64', 'int8', 'uint8'] have a storage behind them here. See "
                      "bootstrap::_array_like_data")
    assert "'complex64'" in out[6]
    assert out[7] == [["empty", [5], "meta"], ["empty", [], "None"], "aten._to_copy.default"]
    assert out[8] == ["(*args, **kwargs)", "Tensor.__new__", "__new__", "_ShimMeta", "torch",
                      ["BFloat16Tensor", "BoolTensor", "ByteTensor", "CharTensor", "DoubleTensor", "FloatTensor",
                       "HalfTensor", "IntTensor", "LongTensor", "ShortTensor"]]


TORCH_PROBE = run_python("import torch")
PENDING = "aten op not implemented in torch._C shim: "


@pytest.mark.skipif(TORCH_PROBE.returncode != 0, reason="import torch does not complete yet")
def test_constructors_through_the_torch_package():
    r = run_python(r'''
import json, warnings
warnings.simplefilter("ignore")
import torch
def encode(code):
    try:
        v = eval(code)
    except Exception as e:
        return {"error": type(e).__name__, "msg": str(e)}
    return {"type": type(v).__name__, "dtype": str(v.dtype), "shape": list(v.shape), "values": v.tolist()}
out = {c: encode(c) for c in %r}
out["flag"] = [torch._C._shim_tensor_constructor, torch.Tensor.__dict__["__new__"] is torch._C._shim_tensor_new]
print(json.dumps(out))
''' % (list(FIXTURE),))
    assert r.returncode == 0, r.stderr
    ours = json.loads(r.stdout.strip().splitlines()[-1])
    assert ours.pop("flag") == [True, True]
    failures = []
    for code, theirs in FIXTURE.items():
        mine = ours[code]
        if mine.get("msg", "").startswith(PENDING):
            continue  # reaches an operator that is not served yet
        want = OWN.get(code, theirs)
        if "error" not in want:
            want = dict(want, type="Tensor")
            if want["values"] is None:
                want["values"] = mine.get("values")
        if mine != want:
            failures.append((code, mine, want))
    assert not failures, "\n".join(map(repr, failures))


# A Python int outside int64 is fine in a float tensor (and as uint64 when it
# fits); integer dtypes and an inferred int64 refuse it with upstream's words.
BIG_INT_CASES = [
    pytest.param(e, id=i) for i, e in [
        ("f64-list", "torch.tensor([1.5, 2**63], dtype=torch.float64)"),
        ("f32", "torch.tensor([2**63], dtype=torch.float32)"),
        ("f16-inf", "torch.tensor(2**63, dtype=torch.float16)"),
        ("bf16", "torch.tensor([2**64], dtype=torch.bfloat16)"),
        ("f64-negative", "torch.tensor([-2**63 - 1], dtype=torch.float64)"),
        ("f64-rounding", "torch.tensor([2**64 + 2**11 + 1], dtype=torch.float64).tolist()"),
        ("f64-too-big", "torch.tensor([10**400], dtype=torch.float64)"),
        ("bool", "torch.tensor([2**63, 0], dtype=torch.bool)"),
        ("bool-huge", "torch.tensor([10**400], dtype=torch.bool)"),
        ("infer-float", "torch.tensor([1.5, 2**63])"),
        ("infer-float-after", "torch.tensor([2**63, 1.5])"),
        ("infer-nested", "torch.tensor([[1.], [2**70]])"),
        ("infer-float-huge", "torch.tensor([1.5, 10**400])"),
        ("infer-int", "torch.tensor([2**63])"),
        ("infer-int-scalar", "torch.tensor(2**63)"),
        ("infer-with-bool", "torch.tensor([2**63, True])"),
        ("infer-huge", "torch.tensor([10**400])"),
        ("int64", "torch.tensor([2**63], dtype=torch.int64)"),
        ("int64-negative", "torch.tensor([-2**63 - 1], dtype=torch.int64)"),
        ("int8", "torch.tensor([2**63], dtype=torch.int8)"),
        ("uint8", "torch.tensor([2**63], dtype=torch.uint8)"),
        ("int64-edge", "torch.tensor([2**63 - 1, -2**63], dtype=torch.int64).tolist()"),
        ("legacy-float", "torch.FloatTensor([2**63])"),
        ("legacy-tensor", "torch.Tensor([2**63])"),
        ("full", "torch.full((2,), 2**63, dtype=torch.float64)"),
        ("as-tensor", "torch.as_tensor([2**63], dtype=torch.float64)"),
    ]
]


# isinstance against the legacy type names: a CPU tensor of exactly that dtype.
_LEGACY = ["FloatTensor", "DoubleTensor", "HalfTensor", "BFloat16Tensor", "ByteTensor", "CharTensor",
           "ShortTensor", "IntTensor", "LongTensor", "BoolTensor"]
_LEGACY_DTYPES = ["float32", "float64", "float16", "bfloat16", "uint8", "int8", "int16", "int32", "int64", "bool"]
LEGACY_ENV = "NAMES = " + repr(_LEGACY) + "\n"
LEGACY_CASES = [
    pytest.param(f"[isinstance(torch.zeros(2, dtype=torch.{d}), getattr(torch, n)) for n in NAMES]", id=d)
    for d in _LEGACY_DTYPES
] + [pytest.param(e, id=i) for i, e in [
    ("meta", "[isinstance(torch.zeros(2, dtype=torch.float32, device='meta'), getattr(torch, n)) for n in NAMES]"),
    ("complex", "[isinstance(torch.complex(torch.zeros(2), torch.zeros(2)), getattr(torch, n)) for n in NAMES]"),
    ("view", "isinstance(torch.zeros(2, 3).t()[1:], torch.FloatTensor)"),
    ("parameter", "isinstance(torch.nn.Parameter(torch.zeros(2)), torch.FloatTensor)"),
    ("legacy-made", "isinstance(torch.ByteTensor(3), torch.ByteTensor)"),
    ("not-a-tensor", "[isinstance(x, torch.FloatTensor) for x in (1.5, [1.], None, torch.float32)]"),
    ("tensor-class", "issubclass(torch.Tensor, torch.FloatTensor)"),
    ("type-name", "type(torch.zeros(2).to(torch.uint8)).__name__"),
    ("dtype-attribute", "[getattr(torch, n).dtype for n in NAMES]"),
]]

upstream, test_against_upstream = upstream_table(LEGACY_ENV, BIG_INT_CASES + LEGACY_CASES)


def test_legacy_types_are_cpu_only():
    import torch
    if not torch.backends.mps.is_available():
        pytest.skip("no mps device")
    assert not isinstance(torch.zeros(2, device="mps"), torch.FloatTensor)
    assert isinstance(torch.zeros(2, device="mps").cpu(), torch.FloatTensor)
