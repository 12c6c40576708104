"""StorageBase: fresh, filled, view and file storages, their refusals, and
`_asarray` over a storage."""
import json
import textwrap

from conftest import LOAD_C, run_python

OUTCOME = """
def outcome(thunk):
    try:
        v = thunk()
    except Exception as e:
        return {"ok": False, "exc": type(e).__name__, "message": str(e)}
    if isinstance(v, C.TensorBase):
        return {"ok": True, "dtype": str(v.dtype), "values": v.tolist()}
    if isinstance(v, bytes):
        v = v.hex()
    if isinstance(v, C.StorageBase):
        v = repr(v)
    return {"ok": True, "value": v}
"""


def run(body):
    r = run_python(LOAD_C + "import json, os, tempfile\n" + OUTCOME + textwrap.dedent(body), timeout=120)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


FILLED_ONCE = ("torch._C shim: {} -- this shim's storages are filled once, by the reader that delivers their bytes, "
               "and are read-only afterwards (storage.rs)")
SHARED_FILL = ("torch._C shim: UntypedStorage._shim_fill on a storage whose bytes are shared with a view -- this "
               "shim's views alias, so the fill would be visible to some holders and not others. Fill the storage "
               "before slicing it (see storage.rs)")


def test_fresh_views_fill_and_copy():
    got = run("""
S = C.StorageBase
s = S(8)
v = s[2:5]
out = {
  "repr": [repr(s), repr(v), repr(s[5:2]), repr(S()), repr(S(4, device="cpu")), repr(S(4, device=C.device("cpu")))],
  "sizes": [s.size(), s.nbytes(), len(s), s.element_size(), len(s[5:2]), s.is_shared(), s.is_cuda, s.is_sparse,
            str(s.device), s._get_filename(), s._shim_filled, s._shim_is_snapshot],
  "ident": [s._cdata == v._cdata == s[1:]._cdata, s._weak_ref(1, x=2) == s._cdata, s[2:].data_ptr() - s.data_ptr(),
            S._free_weak_ref(3), s._cdata != S(8)._cdata, S(0)._cdata != 0],
  "devices": [outcome(lambda: S(4, device="cpu:0")), outcome(lambda: S(4, device="meta"))],
  "shared_fill": outcome(lambda: s._shim_fill(bytes(8))),
  "step": outcome(lambda: s[::2]),
  "index": [s[-1], outcome(lambda: s[8]), outcome(lambda: s[-9]), outcome(lambda: s["a"])],
}
del v
out["fill_short"] = outcome(lambda: s._shim_fill(b"abc"))
out["fill"] = [outcome(lambda: s._shim_fill(bytearray(b"abcdefgh"))), s._shim_filled, s._shim_bytes().hex(), s[1],
               repr(s), s[2:4]._shim_bytes().hex()]
out["refill"] = outcome(lambda: s._shim_fill(memoryview(b"12345678")))
t = S(8)
out["copy"] = [outcome(lambda: t.copy_(s)), t.copy_ is not None, t._shim_bytes().hex()]
out["copy_again"] = outcome(lambda: t.copy_(s))
out["copy_none"] = outcome(lambda: S(8).copy_())
out["copy_size"] = outcome(lambda: S(8).copy_(S(4)))
out["copy_bytes"] = outcome(lambda: S(8).copy_(b"x" * 8))
u = S(4)
w = u[1:]
out["copy_shared"] = outcome(lambda: u.copy_(S(4)))
del w
out["copy_unshared"] = outcome(lambda: u.copy_(S(4)))
x = S(4)
out["copy_self"] = [x.copy_(x) is x, x._shim_filled]
out["setitem"] = [outcome(lambda: s.__setitem__(0, 1)), outcome(lambda: s.__delitem__(0)),
                  outcome(lambda: S(2).resize_(4)), outcome(lambda: s.__getstate__()),
                  outcome(lambda: s._write_file()), outcome(lambda: S._expired(1))]
out["nb"] = outcome(lambda: S(1).copy_(S(1), non_blocking=1))
out["set_class"] = [C._set_storage_class(S), C._set_storage_class(int)]
class Sub(S):
    pass
out["sub"] = [type(Sub(4)[1:]).__name__]
print(json.dumps(out))
""")
    assert got["repr"] == [
        "<torch._C.StorageBase 8 bytes on cpu, unfilled>", "<torch._C.StorageBase 3 bytes on cpu, view at +2, unfilled>",
        "<torch._C.StorageBase 0 bytes on cpu, view at +5, unfilled>", "<torch._C.StorageBase 0 bytes on cpu, unfilled>",
        "<torch._C.StorageBase 4 bytes on cpu, unfilled>", "<torch._C.StorageBase 4 bytes on cpu, unfilled>"]
    assert got["sizes"] == [8, 8, 8, 1, 0, False, False, False, "cpu", None, False, False]
    assert got["ident"][:5] == [True, True, 2, None, True] and got["ident"][5]
    for d, text in zip(got["devices"], ('"cpu:0"', '"meta"')):
        assert d == {"ok": False, "exc": "NotImplementedError",
                     "message": f"torch._C shim: UntypedStorage(device={text}) -- storages here are CPU byte buffers only"}
    assert got["shared_fill"]["message"] == SHARED_FILL
    assert got["step"] == {"ok": False, "exc": "RuntimeError",
                           "message": "Trying to slice with a step of 2, but only a step of 1 is supported"}
    assert got["index"][0] == 0
    assert got["index"][1] == {"ok": False, "exc": "IndexError", "message": "index 8 out of range for storage of size 8"}
    assert got["index"][2]["message"] == "index -9 out of range for storage of size 8"
    assert got["index"][3]["exc"] == "TypeError"
    assert got["fill_short"] == {"ok": False, "exc": "ValueError",
                                 "message": "torch._C shim: UntypedStorage._shim_fill got 3 bytes for a storage of 8 bytes"}
    assert got["fill"] == [{"ok": True, "value": None}, True, b"abcdefgh".hex(), ord("b"),
                           "<torch._C.StorageBase 8 bytes on cpu>", b"cd".hex()]
    assert got["refill"]["ok"]
    assert got["copy"][0] == {"ok": True, "value": "<torch._C.StorageBase 8 bytes on cpu>"}
    assert got["copy"][2] == b"12345678".hex()
    assert got["copy_again"]["message"] == FILLED_ONCE.format("UntypedStorage.copy_")
    assert got["copy_none"]["message"] == FILLED_ONCE.format("UntypedStorage.copy_")
    assert got["copy_size"] == {"ok": False, "exc": "RuntimeError",
                                "message": "size mismatch, source has 4 bytes and destination has 8"}
    assert got["copy_bytes"]["message"] == (
        "torch._C shim: UntypedStorage.copy_(source) where source is a bytes -- the only source this shim can read "
        "bytes from is another UntypedStorage (storage.rs)")
    assert got["copy_shared"]["message"].startswith(
        "torch._C shim: UntypedStorage.copy_ into a storage whose bytes are shared with a view")
    assert got["copy_unshared"]["ok"]
    assert got["copy_self"] == [True, True]
    setitem, delitem, resize, getstate, write_file, expired = got["setitem"]
    assert setitem["message"] == FILLED_ONCE.format("UntypedStorage.__setitem__")
    assert delitem == {"ok": False, "exc": "NotImplementedError", "message": "can't delete item"}
    assert resize["message"] == FILLED_ONCE.format("UntypedStorage.resize_")
    assert getstate["message"].startswith("torch._C shim: UntypedStorage does not pickle on its own.")
    assert write_file["message"].startswith("torch._C shim: UntypedStorage._write_file -- this is the legacy")
    assert expired["message"].startswith("UntypedStorage._expired is not implemented in torch._C shim")
    assert got["nb"]["exc"] == "TypeError" and "non_blocking" in got["nb"]["message"]
    assert got["set_class"] == [None, None]
    assert got["sub"] == ["Sub"]


def test_from_file():
    got = run("""
S = C.StorageBase
d = tempfile.mkdtemp()
p = os.path.join(d, "blob")
with open(p, "wb") as f:
    f.write(b"0123456789")
missing = os.path.join(d, "missing")
print(json.dumps({
  "whole": [outcome(lambda: S.from_file(p, nbytes=10)), S.from_file(p, nbytes=4)._shim_bytes().hex()],
  "default": repr(S.from_file(p)),
  "short": outcome(lambda: S.from_file(p, nbytes=11)),
  "shared": outcome(lambda: S.from_file(missing, shared=True, nbytes=1)),
  "missing": outcome(lambda: S.from_file(missing, False, 1)),
  "neg": outcome(lambda: S.from_file(p, nbytes=-1)),
  "name": outcome(lambda: S.from_file(5)),
  "filled_then": outcome(lambda: S.from_file(p, nbytes=4).copy_(S(4))),
}))
""")
    assert got["whole"] == [{"ok": True, "value": "<torch._C.StorageBase 10 bytes on cpu>"}, b"0123".hex()]
    assert got["default"] == "<torch._C.StorageBase 0 bytes on cpu>"
    assert got["short"]["exc"] == "RuntimeError" and got["short"]["message"].startswith("file <")
    assert got["short"]["message"].endswith("> size <10> is smaller than the required mapping size <11>")
    assert got["shared"]["exc"] == "NotImplementedError" and "shared=True is MAP_SHARED" in got["shared"]["message"]
    assert got["missing"]["exc"] == "RuntimeError"
    assert got["missing"]["message"].endswith("> in read-only mode: No such file or directory (2)")
    assert got["neg"]["message"].startswith("unable to mmap -1 bytes from file <")
    assert got["neg"]["message"].endswith(">: Invalid argument (22)")
    assert got["name"]["exc"] == "TypeError" and "filename" in got["name"]["message"]
    assert got["filled_then"]["message"] == FILLED_ONCE.format("UntypedStorage.copy_")


def test_asarray_over_storages():
    got = run("""
import struct
S = C.StorageBase
s = S(8)
s._shim_fill(struct.pack("<2f", 1.5, -2.0))
print(json.dumps({
  "f32": outcome(lambda: C._asarray(s, dtype=C.float32)),
  "i16": outcome(lambda: C._asarray(s, dtype=C.int16, device="cpu")),
  "dev_obj": outcome(lambda: C._asarray(s, dtype=C.uint8, device=C.device("cpu"), copy=True)),
  "copy_false": outcome(lambda: C._asarray(b"x", copy=False, device="mps")),
  "mps": outcome(lambda: C._asarray(s, dtype=C.float32, device="mps")),
  "cpu0": outcome(lambda: C._asarray(s, dtype=C.float32, device=C.device("cpu:0"))),
  "bytes": outcome(lambda: C._asarray(b"abcd", dtype=C.uint8)),
  "no_dtype": outcome(lambda: C._asarray(s)),
  "whole": outcome(lambda: C._asarray(s[:6], dtype=C.float32)),
  "view": outcome(lambda: C._asarray(s[4:], dtype=C.float32)),
  "complex": outcome(lambda: C._asarray(s, dtype=C.complex64)),
  "rg": outcome(lambda: C._asarray(s, dtype=C.float32, requires_grad=True).requires_grad),
  "rg_int": outcome(lambda: C._asarray(s, dtype=C.int32, requires_grad=True)),
}))
""")
    assert got["f32"] == {"ok": True, "dtype": "torch.float32", "values": [1.5, -2.0]}
    assert got["i16"]["values"] == list(__import__("struct").unpack("<4h", __import__("struct").pack("<2f", 1.5, -2.0)))
    assert got["dev_obj"]["ok"]
    assert got["copy_false"]["exc"] == "NotImplementedError"
    assert got["copy_false"]["message"].startswith(
        "not implemented in torch._C shim: torch.asarray(copy=False) -- upstream would alias")
    assert got["mps"]["message"] == ('torch.asarray(device="mps") -- storages in this shim are CPU byte buffers, so '
                                     'there is nothing to read on another device')
    assert got["cpu0"]["message"].startswith('torch.asarray(device="cpu:0")')
    assert got["bytes"]["message"] == (
        "torch.asarray: torch._C shim implements this only for a torch.UntypedStorage, which is the form safetensors "
        "calls it with; got bytes. For a buffer use torch.frombuffer, for a sequence or scalar use torch.tensor")
    assert got["no_dtype"]["message"] == (
        "torch.asarray(storage) without dtype -- an untyped storage is bytes, so there is no dtype to infer. "
        "safetensors always passes one")
    assert got["whole"] == {"ok": False, "exc": "ValueError",
                            "message": "torch.asarray: storage of 6 bytes is not a whole number of torch.float32 "
                                       "elements (4 bytes each)"}
    assert got["view"]["values"] == [-2.0]
    assert got["complex"]["message"] == (
        "torch.asarray: dtype not storable by the ondrel backend in torch._C shim: torch.complex64")
    assert got["rg"]["value"] is True
    assert got["rg_int"]["exc"] == "RuntimeError"


# A tensor set_ onto another tensor's untyped_storage() views that tensor's
# storage: a later write through either shows in the other (under its own
# dtype too, byte for byte), as upstream's does.
SET_ONTO_STORAGE = r'''
import json
import torch
out = []
def case(f):
    try:
        out.append(f())
    except Exception as e:
        out.append([type(e).__name__])
def fill_through(y, dtype, offset, size, stride, value):
    x = torch.empty(0, dtype=dtype)
    x.set_(y.untyped_storage(), offset, size, stride)
    x.fill_(value)
    return [y.tolist(), x.tolist(), list(x.stride()), x.storage_offset()]
case(lambda: fill_through(torch.zeros(4), torch.float32, 0, (4,), (1,), 2))
case(lambda: fill_through(torch.zeros(4), torch.float32, 1, (2,), (1,), 3))
case(lambda: fill_through(torch.zeros(2, 3), torch.float32, 1, (2, 2), (3, 1), 3))
case(lambda: fill_through(torch.zeros(2, dtype=torch.float64), torch.uint8, 1, (2,), (3,), 1))
case(lambda: fill_through(torch.zeros(6)[2:], torch.float32, 0, (2,), (1,), 9))
case(lambda: fill_through(torch.tensor([True, False]), torch.bool, 0, (2,), (1,), True))
case(lambda: fill_through(torch.zeros(3, dtype=torch.bfloat16), torch.bfloat16, 0, (3,), (1,), 1))
case(lambda: fill_through(torch.zeros(4, dtype=torch.int32), torch.int16, 1, (3,), (2,), -1))
def reverse():
    y = torch.zeros(4)
    x = torch.empty(0)
    x.set_(y.untyped_storage(), 1, (2,), (1,))
    y.add_(5)
    return x.tolist()
case(reverse)
def two():
    s = torch.zeros(4).untyped_storage()
    a, b = torch.empty(0), torch.empty(0)
    a.set_(s, 0, (4,), (1,))
    b.set_(s, 1, (2,), (1,))
    a.fill_(4)
    return b.tolist()
case(two)
def written_before():
    y = torch.zeros(4)
    s = y.untyped_storage()
    y.fill_(7)
    x = torch.empty(0)
    x.set_(s, 0, (4,), (1,))
    return x.tolist()
case(written_before)
print(json.dumps(out))
'''


def test_set_onto_a_tensors_storage_aliases_it():
    from conftest import ours_and_oracle_json
    ours, theirs = ours_and_oracle_json(SET_ONTO_STORAGE)
    assert ours == theirs
