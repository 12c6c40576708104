"""TensorBase: construction from Python data and buffers, introspection, raw
bytes and host values, re-classing and autograd flags."""
import json
import os
import struct
import textwrap

import pytest

from conftest import LOAD_C, run_python

FIXTURE = os.path.join(os.path.dirname(__file__), "fixtures", "tensor_upstream.json")

with open(FIXTURE, encoding="utf-8") as _f:
    UPSTREAM = json.load(_f)


def run(body, env=None):
    """Runs `body` with the extension loaded as C; returns the JSON it prints last."""
    code = LOAD_C + "import json, math, struct\n" + textwrap.dedent(body)
    r = run_python(code, env=env, timeout=300)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


# Shared helper for the scripts: the outcome of a call as plain data.
OUTCOME = """
def outcome(thunk):
    try:
        v = thunk()
    except Exception as e:
        return {"ok": False, "exc": type(e).__name__, "message": str(e)}
    if isinstance(v, C.TensorBase):
        return {"ok": True, "shape": list(v.shape), "dtype": str(v.dtype).replace("torch.", ""), "values": v.tolist()}
    return {"ok": True, "value": v}
"""


def same(ours, theirs):
    assert ours["ok"] == theirs["ok"], (ours, theirs)
    if not theirs["ok"]:
        assert (ours["exc"], ours["message"]) == (theirs["exc"], theirs["message"])
        return
    for k in ("shape", "dtype", "value"):
        if k in theirs:
            assert ours.get(k) == theirs[k], (k, ours, theirs)
    if "values" in theirs:
        assert json.dumps(ours["values"]) == json.dumps(theirs["values"])


def test_nested_data_shapes_dtypes_and_length_errors_match_upstream():
    cases = [r["source"] for r in UPSTREAM["data"]]
    got = run(OUTCOME + f"print(json.dumps([outcome(lambda s=s: C._tensor_new_from_data(eval(s))) for s in {cases!r}]))")
    for ours, theirs in zip(got, UPSTREAM["data"]):
        same(ours, theirs)


def test_explicit_dtypes_match_upstream():
    rows = [r for r in UPSTREAM["data_dtype"] if r["ok"]]
    cases = [(r["source"], r["dtype_arg"]) for r in rows]
    got = run(OUTCOME + f"""
print(json.dumps([outcome(lambda s=s, n=n: C._tensor_new_from_data(eval(s), dtype=getattr(C, n)))
                  for s, n in {cases!r}]))""")
    for ours, theirs in zip(got, rows):
        same(ours, theirs)


def test_ragged_and_bad_leaves_are_refused_with_their_messages():
    got = run(OUTCOME + """
cases = ["[[1], 2]", "[1, [2]]", "[[[]], [1]]", "[[1], None]", "[[1], b'x']", "['a']", "[None]", "[1j]", "[2**63]", "[-2**63 - 1]"]
out = {s: outcome(lambda s=s: C._tensor_new_from_data(eval(s))) for s in cases}
deep = [1.0]
for _ in range(100000):
    deep = [deep]
out["deep"] = outcome(lambda: C._tensor_new_from_data(deep))
d128 = [1.0]
for _ in range(127):
    d128 = [d128]
out["d128"] = outcome(lambda: C._tensor_new_from_data(d128).dim())
print(json.dumps(out))
""")
    ragged = "torch._C shim: torch.tensor() got a ragged nested sequence"
    assert (got["[[1], b'x']"]["exc"], got["[[1], b'x']"]["message"]) == ("ValueError", ragged)
    # a leaf that is no number is refused before the ragged shape, as upstream infers the dtype first
    assert (got["[[1], None]"]["exc"], got["[[1], None]"]["message"]) == ("RuntimeError",
                                                                         "Could not infer dtype of NoneType")
    # a first path ending in an empty list: no element, whatever follows (upstream's empty result)
    assert got["[[[]], [1]]"] == {"ok": True, "shape": [2, 1, 0], "dtype": "float32", "values": [[[]], [[]]]}
    # a number where the first path had a list, a list where it had a number: upstream's refusals
    assert (got["[[1], 2]"]["exc"], got["[[1], 2]"]["message"]) == ("TypeError", "not a sequence")
    assert (got["[1, [2]]"]["exc"], got["[1, [2]]"]["message"]) == (
        "TypeError", "'list' object cannot be interpreted as an integer")
    leaf = "torch._C shim: torch.tensor() takes nested sequences of Python bool/int/float, and got {}"
    assert (got["['a']"]["exc"], got["['a']"]["message"]) == ("TypeError", leaf.format("str"))
    # an object that is no number and no sequence: upstream's refusal of its dtype
    assert (got["[None]"]["exc"], got["[None]"]["message"]) == ("RuntimeError", "Could not infer dtype of NoneType")
    assert got["[1j]"]["exc"] == "NotImplementedError" and "torch._C shim" in got["[1j]"]["message"]
    # an int beyond int64 where no float dtype takes it: upstream's refusal
    for s in ("[2**63]", "[-2**63 - 1]"):
        assert (got[s]["exc"], got[s]["message"]) == ("ValueError", "Overflow when unpacking long long")
    # upstream's dimension limit, which also keeps the walk off the end of the C stack
    assert (got["deep"]["exc"], got["deep"]["message"]) == ("ValueError", "too many dimensions 'list'")
    assert got["d128"]["value"] == 128


def test_data_arguments_devices_and_meta():
    got = run(OUTCOME + """
import numpy as np
meta = C.device("meta")
C._set_default_dtype(C.float64)
d64 = [str(C._tensor_new_from_data([1.5, 2]).dtype), str(C._tensor_new_from_data([]).dtype),
       str(C.TensorBase(3).dtype)]
C._set_default_dtype(C.float32)
print(json.dumps({
  "np_float": outcome(lambda: C._tensor_new_from_data([np.float64(1.5)])),
  "complex_cpu": outcome(lambda: C._tensor_new_from_data([1, 2], dtype=C.complex64)),
  "complex_meta": outcome(lambda: (lambda t: [list(t.shape), str(t.dtype), t.is_meta, t.stride()])(
      C._tensor_new_from_data([[1, 2]], dtype=C.complex64, device=meta))),
  "device_str": outcome(lambda: C._tensor_new_from_data([1], device="cpu")),
  "dtype_str": outcome(lambda: C._tensor_new_from_data([1], dtype="float32")),
  "cpu_obj": outcome(lambda: C._tensor_new_from_data([1], device=C.device("cpu"))),
  "default64": d64,
}))
""")
    # a numpy float64 keeps its dtype, as upstream infers it
    assert got["np_float"]["values"] == [1.5] and got["np_float"]["dtype"] == "float64"
    assert got["complex_cpu"]["exc"] == "NotImplementedError"
    assert got["complex_cpu"]["message"] == (
        "torch.tensor: dtype not storable by the ondrel backend in torch._C shim: torch.complex64")
    assert got["complex_meta"]["value"] == [[1, 2], "torch.complex64", True, [2, 1]]
    assert got["device_str"]["exc"] == "TypeError" and "device" in got["device_str"]["message"]
    assert got["dtype_str"]["exc"] == "TypeError" and "dtype" in got["dtype_str"]["message"]
    assert got["cpu_obj"]["ok"]
    assert got["default64"] == ["torch.float64", "torch.float64", "torch.float64"]


def test_tensor_from_flat():
    got = run(OUTCOME + """
C._set_default_dtype(C.float64)
print(json.dumps({
  "f32": outcome(lambda: C._tensor_from_flat([1, 2, 3, 4], [2, 2])),
  "count": outcome(lambda: C._tensor_from_flat([1, 2, 3, 4], [2, 3])),
  "scalar": outcome(lambda: C._tensor_from_flat([7], [])),
  "bool": outcome(lambda: C._tensor_from_flat([0.0, -0.0, float("nan"), 2], [4], dtype=C.bool)),
  "i32": outcome(lambda: C._tensor_from_flat([1.9, -1.9], [2], dtype=C.int32)),
  "neg": outcome(lambda: C._tensor_from_flat([1], [-1])),
  "str": outcome(lambda: C._tensor_from_flat("ab", [2])),
  "meta": outcome(lambda: C._tensor_from_flat([1], [1], device=C.device("meta"))),
  "cplx": outcome(lambda: C._tensor_from_flat([1], [1], dtype=C.complex64)),
}))
""")
    assert got["f32"] == {"ok": True, "shape": [2, 2], "dtype": "float32", "values": [[1.0, 2.0], [3.0, 4.0]]}
    assert got["count"]["message"] == "_tensor_from_flat: shape [2, 3] needs 6 values, got 4"
    assert got["count"]["exc"] == "ValueError"
    assert got["scalar"]["shape"] == [] and got["scalar"]["values"] == 7.0
    assert got["bool"]["values"] == [False, False, True, True]
    assert got["i32"]["values"] == [1, -1]
    assert got["neg"]["exc"] == "OverflowError"
    assert got["str"]["exc"] == "TypeError" and "values" in got["str"]["message"]
    assert got["meta"]["exc"] == "NotImplementedError" and "meta device" in got["meta"]["message"]
    assert got["cplx"]["message"] == (
        "_tensor_from_flat: dtype not storable by the ondrel backend in torch._C shim: torch.complex64")


def test_frombuffer_matches_upstream():
    rows = UPSTREAM["buffers"]
    cases = [(r["hex"], r["source"]) for r in rows]
    got = run(OUTCOME + f"""
torch = C
print(json.dumps([outcome(lambda h=h, kw=kw: eval(f"C._frombuffer(bytearray.fromhex(h), {{kw}})"))
                  for h, kw in {cases!r}]))""")
    for ours, theirs in zip(got, rows):
        same(ours, theirs)


def test_frombuffer_sources_copies_and_refusals():
    got = run(OUTCOME + """
import array
import numpy as np
ba = bytearray(struct.pack("<3i", 1, 2, 3))
t = C._frombuffer(ba, dtype=C.int32)
ba[0] = 9
fa = array.array("f", [1.0, 2.0])
arr = np.arange(6, dtype=np.int16).reshape(2, 3)
print(json.dumps({
  "copied": t.tolist(),
  "bytes": outcome(lambda: C._frombuffer(b"\\x01\\x00\\x02\\x00", dtype=C.int16)),
  "array_b": outcome(lambda: C._frombuffer(array.array("B", [1, 2, 3]), dtype=C.uint8, offset=1)),
  "array_f": outcome(lambda: C._frombuffer(fa, dtype=C.float32)),
  "memoryview": outcome(lambda: C._frombuffer(memoryview(fa).cast("B"), dtype=C.float32)),
  "numpy_u8": outcome(lambda: C._frombuffer(np.frombuffer(arr.tobytes(), dtype=np.uint8), dtype=C.int16,
                                            offset=2, count=4)),
  "numpy_view_u8": outcome(lambda: C._frombuffer(arr.view(np.uint8)[:, ::2], dtype=C.uint8)),
  "numpy_i16": outcome(lambda: C._frombuffer(arr, dtype=C.int16)),
  "complex": outcome(lambda: C._frombuffer(b"\\0" * 8, dtype=C.complex64)),
  "no_dtype": outcome(lambda: C._frombuffer(b"\\0")),
  "not_buffer": outcome(lambda: C._frombuffer([1, 2], dtype=C.uint8)),
  "rg": outcome(lambda: C._frombuffer(b"\\0" * 4, dtype=C.float32, requires_grad=True).requires_grad),
  "rg_int": outcome(lambda: C._frombuffer(b"\\0" * 4, dtype=C.int32, requires_grad=True)),
  "count_float": outcome(lambda: C._frombuffer(b"\\0" * 4, dtype=C.uint8, count=1.0)),
}))
""")
    assert got["copied"] == [1, 2, 3]
    assert got["bytes"]["values"] == [1, 2]
    assert got["array_b"]["values"] == [2, 3]
    # Any item format is read as its bytes, as upstream reads it.
    assert got["array_f"]["values"] == [1.0, 2.0]
    assert got["memoryview"]["values"] == [1.0, 2.0]
    assert got["numpy_u8"]["values"] == [1, 2, 3, 4]
    assert (got["numpy_view_u8"]["exc"], got["numpy_view_u8"]["message"]) == (
        "RuntimeError", "could not retrieve buffer from object")
    assert got["numpy_i16"]["values"] == [0, 1, 2, 3, 4, 5]
    assert got["complex"]["message"] == (
        "torch.frombuffer: dtype not storable by the ondrel backend in torch._C shim: torch.complex64")
    assert got["no_dtype"]["exc"] == "TypeError" and "dtype" in got["no_dtype"]["message"]
    assert got["not_buffer"]["exc"] == "TypeError"
    assert got["rg"]["value"] is True
    assert got["rg_int"] == {"ok": False, "exc": "RuntimeError",
                             "message": "only Tensors of floating point and complex dtype can require gradients"}
    assert got["count_float"]["exc"] == "TypeError" and "count" in got["count_float"]["message"]


def test_numpy_strided_view_is_refused_as_upstream_refuses_it():
    got = run(OUTCOME + """
import numpy as np
a = np.arange(12, dtype=np.uint8).reshape(3, 4)[:, 1::2]
print(json.dumps(outcome(lambda: C._frombuffer(a, dtype=C.uint8))))
""")
    assert (got["exc"], got["message"]) == ("RuntimeError", "could not retrieve buffer from object")


# Every storable dtype: struct format, width, values (the bool and float8 rows are checked by value only).
STORABLE = [
    ("float32", "f", [1.5, -0.0, float("inf"), 3.25e-40]),
    ("float64", "d", [1.0 / 3, -2.5e300, 5e-324]),
    ("uint8", "B", [0, 1, 255]),
    ("uint32", "I", [0, 4294967295, 123456789]),
    ("int8", "b", [-128, 127, 0]),
    ("int16", "h", [-32768, 32767, -1]),
    ("int32", "i", [-2147483648, 2147483647, 7]),
    ("int64", "q", [-9223372036854775808, 9223372036854775807, -3]),
]


def test_bytes_and_tolist_round_trip_for_every_storable_dtype():
    got = run(OUTCOME + f"""
inf = float("inf")
rows = {STORABLE!r}
out = {{}}
for name, fmt, values in rows:
    raw = struct.pack("<%d%s" % (len(values), fmt), *values)
    t = C._frombuffer(raw, dtype=getattr(C, name))
    out[name] = [t.tolist(), C._shim_tensor_bytes(t) == raw, type(t.tolist()[0]).__name__]
for name, raw in (("float16", struct.pack("<3e", 1.5, -65504.0, 6e-8)), ("bfloat16", bytes.fromhex("803f55bec07f")),
                  ("float8_e4m3fn", bytes([0x38, 0xb8, 0x7e])), ("bool", bytes([0, 2, 255]))):
    t = C._frombuffer(raw, dtype=getattr(C, name))
    out[name] = [t.tolist(), outcome(lambda: C._shim_tensor_bytes(t).hex()), type(t.tolist()[0]).__name__]
out["bool_bytes"] = C._shim_tensor_bytes(C._frombuffer(bytes([0, 2, 255]), dtype=C.bool)).hex()
out["int_f16"] = outcome(lambda: C._shim_f16_bytes(C._frombuffer(b"\\x01", dtype=C.int8)))
out["bool_f16"] = outcome(lambda: C._shim_f16_bytes(C._frombuffer(b"\\x01", dtype=C.bool)))
out["not_tensor"] = outcome(lambda: C._shim_tensor_bytes([1, 2]))
out["has_storage"] = [C._has_storage(C.TensorBase(1)), outcome(lambda: C._has_storage([1]))]
print(json.dumps(out))
""")
    for name, fmt, values in STORABLE:
        vals, same_bytes, kind = got[name]
        assert same_bytes, name
        assert kind == ("float" if fmt in "fd" else "int")
        if fmt == "f":
            assert vals == [struct.unpack("<f", struct.pack("<f", v))[0] for v in values]
        else:
            assert vals == values, name
    assert got["float16"][0] == [1.5, -65504.0, struct.unpack("<e", struct.pack("<e", 6e-8))[0]]
    bf = got["bfloat16"][0]
    assert bf[:2] == [1.0, -0.2080078125] and bf[2] != bf[2]  # 0x7fc0 is a NaN
    assert got["float8_e4m3fn"][0] == [1.0, -1.0, 448.0]
    assert got["bool"][0] == [False, True, True] and got["bool"][2] == "bool"
    assert got["bool_bytes"] == "000101"
    for name, label in (("float16", "F16"), ("bfloat16", "BF16"), ("float8_e4m3fn", "F8E4M3")):
        msg = got[name][1]["message"]
        assert got[name][1]["exc"] == "NotImplementedError"
        assert msg.startswith(f"torch._C._shim_tensor_bytes: torch._C shim cannot read the raw bytes of ondrel dtype "
                              f"{label}")
        assert msg.endswith("Reading a checkpoint *into* this dtype goes the other way, through `from_le_bytes`, "
                            "and works")
    assert got["int_f16"]["message"].startswith(
        "torch._C._shim_f16_bytes: torch._C shim will not reinterpret a torch.int8 tensor as float16 bytes.")
    assert "torch.bool tensor" in got["bool_f16"]["message"]
    assert got["not_tensor"]["message"] == "torch._C._shim_tensor_bytes in torch._C shim: expected a tensor, got list"
    assert got["has_storage"][0] is True
    assert got["has_storage"][1]["message"] == "torch._C._has_storage in torch._C shim: expected a tensor, got list"


def test_f16_bytes_round_once_like_ieee():
    got = run("""
import random
random.seed(5)
vals = [1.0, -2.0, 1e5, 65519.0, 65520.0, 65504.0, 1e-8, 2.0 ** -25, 2.0 ** -24 * 1.5, 6.1e-5, -0.0,
        float("inf"), float("-inf")]
vals += [struct.unpack("<f", struct.pack("<I", random.getrandbits(32)))[0] for _ in range(20000)]
vals = [v for v in vals if v == v]
raw = struct.pack("<%df" % len(vals), *vals)
t = C._frombuffer(raw, dtype=C.float32)
f16 = C._shim_f16_bytes(t)
expected = []
for v in struct.unpack("<%df" % len(vals), raw):
    try:
        expected.append(struct.pack("<e", v))
    except OverflowError:
        expected.append(struct.pack("<e", math.copysign(float("inf"), v)))
bad = [i for i in range(len(vals)) if f16[2 * i:2 * i + 2] != expected[i]]
d64 = C._frombuffer(struct.pack("<2d", 1.0 + 2.0 ** -11, 1.0 + 3 * 2.0 ** -11), dtype=C.float64)
print(json.dumps({"bad": bad[:5], "first": f16[:12].hex(), "d64": C._shim_f16_bytes(d64).hex(),
                  "nan": C._shim_f16_bytes(C._frombuffer(struct.pack("<I", 0x7fa00001), dtype=C.float32)).hex()}))
""")
    assert got["bad"] == []
    assert got["first"] == "003c00c0007cff7b007cff7b"  # 1, -2, 1e5 -> inf, 65519 -> 65504, 65520 -> inf, 65504
    assert got["nan"] == "007f"  # quiet NaN with the top ten mantissa bits
    # float64 goes through the engine's own one-step conversion
    assert got["d64"] == "003c023c"


def test_reduced_precision_tolist_is_the_exact_widened_value():
    got = run("""
t = C._tensor_new_from_data([1.0 / 3, 1e-8, 3.0e38], dtype=C.bfloat16)
h = C._tensor_new_from_data([1.0 / 3, 65519.0, 65520.0, 1e-8], dtype=C.float16)
f8 = C._tensor_new_from_data([0.3], dtype=C.float8_e4m3fn)
print(json.dumps([t.tolist(), h.tolist(), f8.tolist()]))
""")
    assert got[0][0] == 0.333984375
    assert got[1][0] == struct.unpack("<e", struct.pack("<e", 1.0 / 3))[0]
    assert got[1][1:] == [65504.0, float("inf"), 0.0]
    assert got[2] == [0.3125]


def test_introspection_members():
    got = run(OUTCOME + """
t = C._tensor_new_from_data([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
z = C._tensor_new_from_data(5)
m = C._tensor_new_from_data([[1, 2, 3]], dtype=C.float32, device=C.device("meta"))
print(json.dumps({
  "shape": [list(t.shape), type(t.shape).__name__, t.stride(), type(t.stride()).__name__, t.layout_stride(),
            t.ndim, t.dim(), t.ndimension(), t.numel(), z.numel(), z.dim(), list(z.shape)],
  "dtype_is": [t.dtype is C.float32, t.grad_dtype is C.float32, z.dtype is C.int64],
  "device": [str(t.device), t.is_cpu, t.is_meta, t.is_cuda, t.is_mps, t.is_xpu, t.is_maia],
  "meta": [str(m.device), m.is_meta, m.is_cpu, m.stride(), m.storage_offset(), C._has_storage(m),
           outcome(lambda: m.tolist()), outcome(lambda: m.data_ptr()), repr(m)],
  "preds": [t.is_quantized, t.is_nested, t.is_sparse, t._has_symbolic_sizes_strides, t._is_zerotensor(),
            t.is_neg(), t._layout_name(), t.is_contiguous(), t.is_contiguous_inner(), t.storage_offset()],
  "sizes": [t.size(-1), t.size(dim=0), outcome(lambda: t.size(2)), outcome(lambda: t.stride(-3)),
            outcome(lambda: z.size(0)), t.stride(1), outcome(lambda: t.size(1.0))],
  "elem": [t.element_size(), C._tensor_new_from_data([True]).element_size(),
           C._tensor_new_from_data([1], dtype=C.int16).element_size()],
  "repr": [repr(t), repr(z)],
  "memfmt": [outcome(lambda: t.is_contiguous(memory_format=C.TensorBase)),
             outcome(lambda: t.is_contiguous(None)),
             outcome(lambda: t.is_contiguous(memory_format=type("F", (), {"_shim_name": "channels_last"})()))],
  "qscheme": outcome(lambda: t.qscheme()),
  "ptr": [t.data_ptr() == t.data_ptr(), t.data_ptr() != C._tensor_new_from_data([1.0]).data_ptr(),
          C.TensorBase(t).data_ptr() == t.data_ptr()],
}))
""")
    # the install sequence registers the bootstrap's Size through _set_size_class
    assert got["shape"] == [[2, 3], "Size", [3, 1], "tuple", [3, 1], 2, 2, 2, 6, 1, 0, []]
    assert got["dtype_is"] == [True, True, True]
    assert got["device"] == ["cpu", True, False, False, False, False, False]
    meta = got["meta"]
    assert meta[:6] == ["meta", True, False, [3, 1], 0, False]
    assert meta[6]["message"] == "Cannot copy out of meta tensor; no data!"
    # a meta tensor has no data, and no address: 0, as upstream answers
    assert meta[7] == {"ok": True, "value": 0}
    assert meta[8] == "TensorBase(shape=[1, 3], dtype=float32, device=meta)"
    assert got["preds"] == [False, False, False, False, False, False, "strided", True, True, 0]
    sizes = got["sizes"]
    assert sizes[:2] == [3, 2]
    assert sizes[2]["message"] == "Dimension out of range (expected to be in range of [-2, 1], but got 2)"
    assert sizes[3]["message"] == "Dimension out of range (expected to be in range of [-2, 1], but got -3)"
    assert sizes[4] == {"ok": False, "exc": "IndexError",
                        "message": "Dimension out of range (expected to be in range of [0, -1], but got 0)"}
    assert sizes[5] == 1
    assert sizes[6]["exc"] == "TypeError" and "dim" in sizes[6]["message"]
    assert got["elem"] == [4, 1, 2]
    assert got["repr"] == ["TensorBase(shape=[2, 3], dtype=float32, device=cpu)",
                           "TensorBase(shape=[], dtype=int64, device=cpu)"]
    assert got["memfmt"][0]["exc"] == "NotImplementedError" and "TensorBase" in got["memfmt"][0]["message"]
    assert got["memfmt"][1]["exc"] == "TypeError"
    assert got["memfmt"][2]["value"] is False
    assert got["qscheme"] == {"ok": False, "exc": "RuntimeError",
                              "message": "Could not run 'aten::qscheme' with arguments from the 'CPU' backend."}
    assert got["ptr"] == [True, True, True]


def test_constructor_forms_and_subclassing():
    got = run(OUTCOME + """
class Size(tuple):
    pass
class Tensor(C.TensorBase):
    def __new__(cls, *args):
        return super().__new__(cls, *args)
print(json.dumps({
  "empty": [list(C.TensorBase().shape), str(C.TensorBase().dtype)],
  "sizes": C.TensorBase(2, 3).tolist(),
  "bool": list(C.TensorBase(True).shape),
  "neg": outcome(lambda: C.TensorBase(2, -1)),
  "list": outcome(lambda: C.TensorBase([1, 2])),
  "float": outcome(lambda: C.TensorBase(2.5)),
  "kw": outcome(lambda: C.TensorBase(size=2)),
  "rewrap": str(C.TensorBase(C._tensor_new_from_data([1, 2])).dtype),
  "sub": [type(Tensor(2)).__name__, isinstance(Tensor(2), C.TensorBase), type(Tensor(2)).__mro__[1].__name__,
          type(C.TensorBase).__name__],
  "before": type(C._tensor_new_from_data([1]).shape).__name__,
  "set_size": [C._set_size_class(Size), C._set_size_class(tuple), type(C._tensor_new_from_data([1]).shape).__name__,
               type(C._tensor_new_from_data([1]).size()).__name__, type(C._tensor_new_from_data([1]).stride()).__name__],
  "set_class": [C._set_tensor_class(Tensor), C._set_tensor_class(C.TensorBase),
                type(C._tensor_new_from_data([1])).__name__, type(C._frombuffer(b"1", dtype=C.uint8)).__name__,
                type(C.TensorBase(1)).__name__],
  "attrs": (lambda t: (setattr(t, "extra", 5), t.extra)[1])(Tensor(1)),
}))
""")
    assert got["empty"] == [[0], "torch.float32"]
    assert got["sizes"] == [[0.0, 0.0, 0.0], [0.0, 0.0, 0.0]]
    assert got["bool"] == [1]
    assert (got["neg"]["exc"], got["neg"]["message"]) == (
        "RuntimeError", "Trying to create tensor with negative dimension -1: [2, -1]")
    refusal = ("torch._C shim: TensorBase(...) takes either an existing tensor to re-wrap or a sequence of integer "
               "sizes (upstream's legacy `torch.Tensor(2, 3)` storage constructor); building from data, "
               "`torch.Tensor({})`, is a third form and is not implemented")
    assert got["list"]["message"] == refusal.format("list")
    assert got["float"]["message"] == refusal.format("float")
    assert got["kw"]["exc"] == "TypeError"
    assert got["rewrap"] == "torch.int64"
    assert got["sub"] == ["Tensor", True, "TensorBase", "type"]
    assert got["before"] == "Size"  # registered by the install sequence; later registrations are ignored
    assert got["set_size"] == [None, None, "Size", "Size", "tuple"]
    assert got["set_class"] == [None, None, "Tensor", "Tensor", "TensorBase"]
    assert got["attrs"] == 5


def test_negative_sizes_and_meta_tolist_match_upstream():
    rows = {r["source"]: r for r in UPSTREAM["expressions"]}
    got = run(OUTCOME + """
print(json.dumps({
  "neg": outcome(lambda: C.TensorBase(2, -1)),
  "neg1": outcome(lambda: C.TensorBase(-3)),
  "meta": outcome(lambda: C._tensor_new_from_data([[0.0] * 3] * 2, device=C.device("meta")).tolist()),
  "rg": outcome(lambda: setattr(C._tensor_new_from_data([0, 0]), "requires_grad", True)),
  "size2": outcome(lambda: C.TensorBase(2, 3).size(2)),
  "stride2": outcome(lambda: C.TensorBase(2, 3).stride(2)),
  "elem_c128": C._tensor_new_from_data([1.0]).element_size(),
  "tl20": C.TensorBase(2, 0).tolist(), "tl03": C.TensorBase(0, 3).tolist(),
  "scalar": C._tensor_new_from_data(2.5).tolist(),
}))
""")
    same(got["neg"], rows["torch.Tensor(2, -1)"])
    same(got["neg1"], rows["torch.Tensor(-3)"])
    same(got["meta"], rows["torch.empty(2, 3, device='meta').tolist()"])
    same(got["rg"], rows["setattr(torch.zeros(2, dtype=torch.int64), 'requires_grad', True)"])
    same(got["size2"], rows["torch.zeros(2, 3).size(2)"])
    same(got["stride2"], rows["torch.zeros(2, 3).stride(2)"])
    assert got["tl20"] == rows["torch.zeros(2, 0).tolist()"]["value"]
    assert got["tl03"] == rows["torch.zeros(0, 3).tolist()"]["value"]
    assert got["scalar"] == rows["torch.tensor(2.5).tolist()"]["value"]


@pytest.mark.parametrize("key,name", [
    pytest.param("aten.add.Tensor", "AddBackward0", id="derived"),
    pytest.param("aten.mul_.Tensor", "MulBackward0", id="in_place"),
    pytest.param("aten._log_softmax.default", "LogSoftmaxBackward0", id="leading_underscore"),
    pytest.param("aten.upsample_bilinear2d.default", "UpsampleBilinear2DBackward0", id="digit_starts_word"),
    pytest.param("aten.sum.dim_IntList", "SumBackward1", id="declared_number"),
    pytest.param("aten.copy_.default", "CopyBackwards", id="declared_name"),
])
def test_grad_fn_names_come_from_the_rows(key, name):
    got = run(OUTCOME + f"""
r = C._tensor_new_from_data([2.0])
print(json.dumps([C._shim_grad_fn_name({key!r}), r._shim_set_from_op({key!r}), type(r.grad_fn).__name__,
  outcome(lambda: r._shim_set_from_op("aten.nonsense.default")), r._shim_from_op,
  outcome(lambda: C._shim_grad_fn_name("aten.nonsense.default")), outcome(lambda: C._shim_grad_fn_name(3))["exc"]]))
""")
    assert got[:3] == [name, None, name]
    # Any text may be set as the producing key; one without a row is named by
    # its operator's name alone.
    assert got[3]["ok"] and got[4] == "aten.nonsense.default"
    assert got[5] == {"ok": True, "value": "NonsenseBackward0"}
    assert got[6] == "TypeError"


def test_autograd_flags_and_switches():
    got = run(OUTCOME + """
f = C._tensor_new_from_data([1.0])
i = C._tensor_new_from_data([1])
steps = [f.requires_grad]
f.requires_grad = True; steps.append(f.requires_grad)
f.requires_grad = False; steps.append(f.requires_grad)
i.requires_grad = False
r = C._tensor_new_from_data([2.0]); r._shim_set_from_op("aten.add.Tensor")
copy = C.TensorBase(r)
t = C._tensor_new_from_data([3.0]); t._shim_grad = 5; g5 = t._shim_grad; t._shim_grad = None
u = C._tensor_new_from_data([1.0]); C._set_throw_on_mutable_data_ptr(u)
w = C._tensor_new_from_data([1.0]); C._set_warn_deprecated_on_mutable_data_ptr(w)
import warnings
with warnings.catch_warnings(record=True) as rec:
    warnings.simplefilter("always")
    wp = w.data_ptr()
d = C._tensor_new_from_data([1.0]); d.requires_grad = True
d._shim_set_data(C._tensor_new_from_data([1.0, 2.0], dtype=C.float64))
print(json.dumps({
  "steps": steps,
  "int_true": outcome(lambda: setattr(i, "requires_grad", True)),
  "int_one": outcome(lambda: setattr(f, "requires_grad", 1)),
  "marked": [r.requires_grad, r._shim_from_op, outcome(lambda: setattr(r, "requires_grad", False))],
  "copy": [copy._shim_from_op, copy.requires_grad],
  "grad": [g5, t._shim_grad, t._backward_hooks],
  "throw": [outcome(lambda: u.data_ptr()), C._shim_throws_on_mutable_data_ptr(u),
            outcome(lambda: C.TensorBase(u).data_ptr())["ok"], C._shim_warns_on_mutable_data_ptr(u)],
  "warn": [wp != 0, [str(x.message)[:40] for x in rec], [x.category.__name__ for x in rec]],
  "switch_arg": outcome(lambda: C._shim_warns_on_mutable_data_ptr(5)),
  "grad_dtype": [outcome(lambda: setattr(f, "grad_dtype", C.float32)),
                 outcome(lambda: setattr(f, "grad_dtype", C.float64)), outcome(lambda: setattr(f, "grad_dtype", None))],
  "set_data": [str(d.dtype), d.requires_grad, d.tolist()],
  "flag": [C._shim_grad_enabled_flag(), C._shim_set_grad_enabled_flag(False), C._shim_grad_enabled_flag(),
           outcome(lambda: C._shim_set_grad_enabled_flag(1)), C._shim_grad_enabled_flag()],
  "retains": [f._shim_retains_grad, f._shim_set_retains_grad(True), f._shim_retains_grad],
  "complex_ops": [len(C._complex_ops()), C._complex_ops()[0], C._complex_ops()[-1]],
}))
""")
    assert got["steps"] == [False, True, False]
    assert got["int_true"]["message"] == "only Tensors of floating point and complex dtype can require gradients"
    assert got["int_one"]["exc"] == "TypeError"
    assert got["marked"][:2] == [True, "aten.add.Tensor"]
    assert got["marked"][2]["message"] == "you can only change requires_grad flags of leaf variables."
    assert got["copy"] == [None, False]
    assert got["grad"] == [5, None, None]
    assert got["throw"][0]["message"] == "Cannot access data pointer of Tensor that doesn't have storage"
    assert got["throw"][1:] == [True, False, False]
    assert got["warn"] == [True, ["Accessing the data pointer of FakeTensor"], ["UserWarning"]]
    assert got["switch_arg"]["exc"] == "TypeError" and "tensor" in got["switch_arg"]["message"]
    gd = got["grad_dtype"]
    assert gd[0]["ok"]
    assert gd[1]["exc"] == "NotImplementedError" and gd[1]["message"].startswith(
        "TensorBase.grad_dtype = torch.float64: this shim accumulates a gradient in the tensor's own dtype (float32)")
    assert gd[2]["message"].startswith("TensorBase.grad_dtype = None:")
    assert got["set_data"] == ["torch.float64", True, [1.0, 2.0]]
    assert got["flag"][:3] == [True, None, False]
    assert got["flag"][3]["exc"] == "TypeError" and got["flag"][4] is False
    assert got["retains"] == [False, None, True]
    assert got["complex_ops"] == [31, "aten._to_copy.default", "aten.view_as_real.default"]


def test_bool_invariant_check_reads_the_environment_on_every_call():
    body = OUTCOME + """
print(json.dumps([outcome(lambda: C._frombuffer(bytes([0, 1]), dtype=C.bool)),
                  outcome(lambda: C._tensor_new_from_data([True, False]))]))
"""
    for value in (None, "0", "1", ""):
        env = {} if value is None else {"TAMSEL_CHECK_BOOL": value}
        got = run(body, env=env)
        assert all(o["ok"] for o in got), (value, got)


def test_text_signatures_of_module_functions():
    got = run("""
import inspect
names = ["_tensor_from_flat", "_tensor_new_from_data", "_frombuffer", "_asarray", "_set_tensor_class",
         "_set_size_class", "_has_storage", "_shim_f16_bytes", "_shim_tensor_bytes", "_shim_set_grad_enabled_flag",
         "_set_throw_on_mutable_data_ptr", "_shim_throws_on_mutable_data_ptr",
         "_set_warn_deprecated_on_mutable_data_ptr", "_shim_warns_on_mutable_data_ptr", "_shim_grad_enabled_flag",
         "_complex_ops", "_set_storage_class"]
# registration order: the module dictionary keeps insertion order (the install
# sequence replaces __all__ with the sorted public names)
order = [n for n in vars(C) if n in names + ["TensorBase", "StorageBase", "_shim_target"]]
print(json.dumps({"sigs": {n: str(inspect.signature(getattr(C, n))) for n in names}, "order": order,
                  "cls": [str(inspect.signature(C.TensorBase)), C.TensorBase.__module__, C.StorageBase.__module__]}))
""")
    sigs = got["sigs"]
    assert sigs["_tensor_from_flat"] == "(values, shape, dtype=None, device=None)"
    assert sigs["_tensor_new_from_data"] == "(data, dtype=None, device=None)"
    assert sigs["_frombuffer"] == "(buffer, *, dtype, count=Ellipsis, offset=0, requires_grad=False)"
    assert sigs["_asarray"] == "(obj, *, dtype=None, device=None, copy=None, requires_grad=False)"
    assert sigs["_shim_grad_enabled_flag"] == "()"
    assert sigs["_set_throw_on_mutable_data_ptr"] == "(tensor)"
    assert got["order"] == [
        "TensorBase", "_set_tensor_class", "_set_size_class", "_has_storage", "_shim_f16_bytes", "_shim_tensor_bytes",
        "_shim_set_grad_enabled_flag", "_set_throw_on_mutable_data_ptr", "_shim_throws_on_mutable_data_ptr",
        "_set_warn_deprecated_on_mutable_data_ptr", "_shim_warns_on_mutable_data_ptr", "_shim_grad_enabled_flag",
        "_complex_ops", "StorageBase", "_set_storage_class", "_tensor_from_flat", "_tensor_new_from_data",
        "_frombuffer", "_asarray", "_shim_target"]
    assert got["cls"] == ["(*args)", "torch._C", "torch._C"]


def test_million_small_tensors_leave_memory_flat():
    got = run("""
import gc
def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
def churn(n):
    for i in range(n):
        t = C._tensor_new_from_data([1.0, 2.0])
        u = C.TensorBase(t)
        u._shim_grad = t
        b = C._frombuffer(b"abcd", dtype=C.uint8)
        del t, u, b
churn(100_000)
gc.collect()
before = rss_kib()
churn(1_000_000)
gc.collect()
print(json.dumps([before, rss_kib()]))
""")
    before, after = got
    assert after - before < 8 * 1024, got  # KiB: a leak of even 8 bytes per iteration would show
