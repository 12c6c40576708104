"""Hostile calls on every native entry point of torch._C.

Run in a fresh interpreter (`main(section)`): each call must return or raise
a Python exception. A crash shows up to the parent as a signal exit; the call
in flight is kept in the file named by HOSTILE_PROGRESS so the parent can
name it. The last line of stdout is a JSON summary.
"""
import array
import gc
import json
import math
import os
import random
import sys
import tempfile
import time
import types
import warnings

import numpy as np
import torch

C = torch._C

# ---- progress: the call in flight, rewritten in place before every call ----

# A shared mapping of the progress file: the label is in the file the moment
# it is written (a crash loses nothing), without a system call per call.
_progress_map = None


def _note(text):
    if _progress_map is not None:
        _progress_map[:] = text.encode("utf-8", "replace")[:4000].ljust(4096, b" ")


# ---- hostile objects ----

class Boom(Exception):
    pass


class RaisingIndex:
    def __index__(self):
        raise Boom("__index__")


class WrongIndex:
    def __index__(self):
        return "3"


class HugeIndex:
    def __index__(self):
        return 2**70


class RaisingFloat:
    def __float__(self):
        raise Boom("__float__")


class WrongFloat:
    def __float__(self):
        return "1.0"


class RaisingLen:
    def __len__(self):
        raise Boom("__len__")

    def __getitem__(self, i):
        raise Boom("__getitem__")


class NegativeLen:
    def __len__(self):
        return -1

    def __getitem__(self, i):
        return 1


class HugeLen:
    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        if i < 3:
            return 1
        raise IndexError(i)


class LyingSequence:
    """Claims three items, has one."""

    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i == 0:
            return 1.0
        raise Boom("__getitem__")


class RaisingIter:
    def __iter__(self):
        raise Boom("__iter__")


class IterThenRaise:
    def __iter__(self):
        yield 1
        yield 2
        raise Boom("mid-iteration")


class WrongIter:
    def __iter__(self):
        return 5


class RaisingStr:
    def __str__(self):
        raise Boom("__str__")

    def __repr__(self):
        raise Boom("__repr__")


class WrongStr:
    def __str__(self):
        return 5

    def __repr__(self):
        return 5


class RaisingEq:
    def __eq__(self, other):
        raise Boom("__eq__")

    def __hash__(self):
        raise Boom("__hash__")


class RaisingBool:
    def __bool__(self):
        raise Boom("__bool__")


class RaisingAttr:
    def __getattribute__(self, name):
        raise Boom("__getattribute__ " + name)


class RaisingBuffer:
    def __buffer__(self, flags):
        raise Boom("__buffer__")


class WrongBuffer:
    def __buffer__(self, flags):
        return b"abcd"


class IntSub(int):
    def __index__(self):
        raise Boom("int subclass __index__")

    def __int__(self):
        raise Boom("int subclass __int__")


class FloatSub(float):
    def __float__(self):
        raise Boom("float subclass __float__")


class StrSub(str):
    def __eq__(self, other):
        raise Boom("str subclass __eq__")

    def __hash__(self):
        return 0

    def __str__(self):
        raise Boom("str subclass __str__")


class ListSub(list):
    def __len__(self):
        raise Boom("list subclass __len__")

    def __iter__(self):
        raise Boom("list subclass __iter__")

    def __getitem__(self, i):
        raise Boom("list subclass __getitem__")


class TupleSub(tuple):
    def __len__(self):
        raise Boom("tuple subclass __len__")

    def __iter__(self):
        raise Boom("tuple subclass __iter__")


class DeviceLike:
    """Looks like a device string only when asked twice."""

    calls = 0

    def __str__(self):
        DeviceLike.calls += 1
        return "cpu" if DeviceLike.calls % 2 else "cuda:7"


class Meddler:
    """An index that rewrites the tensors and storages it can reach."""

    def __init__(self, victims):
        self.victims = victims

    def __index__(self):
        for v in self.victims:
            for name, value in (("_shim_set_data", None), ("requires_grad", True), ("_shim_grad", v)):
                try:
                    if name == "_shim_set_data":
                        v._shim_set_data(C._tensor_new_from_data([1.0]))
                    else:
                        setattr(v, name, value)
                except Exception:
                    pass
        return 0

    def __float__(self):
        return float(self.__index__())

    def __len__(self):
        return self.__index__()


class Clearer:
    """A number that, when read, empties the lists it was given and drops
    what they held."""

    def __init__(self, lists):
        self.lists = lists

    def _clear(self):
        for lst in self.lists:
            lst.clear()

    def __index__(self):
        self._clear()
        return 0

    def __float__(self):
        self._clear()
        return 0.0

    def __bool__(self):
        self._clear()
        return False


def fresh_copy(t):
    """A new tensor equal to t (a meta tensor is returned as is)."""
    try:
        return C._tensor_new_from_data(t.tolist(), dtype=t.dtype)
    except Exception:
        return t


def nested(depth, leaf=1.0):
    x = leaf
    for _ in range(depth):
        x = [x]
    return x


def recursive_list():
    a = []
    a.append(a)
    return a


def gen():
    yield 1.0
    yield 2.0


def numpy_values():
    out = []
    base = np.arange(64, dtype=np.uint8).reshape(8, 8)
    out.append(("np.u8[8,8][:, ::3]", base[:, ::3]))
    out.append(("np.u8[8,8].T", base.T))
    out.append(("np.u8[::-1]", np.arange(16, dtype=np.uint8)[::-1]))
    out.append(("np.u8[0]", np.zeros(0, np.uint8)))
    out.append(("np.u8 0-d", np.array(7, np.uint8)))
    ro = np.arange(16, dtype=np.uint8)
    ro.flags.writeable = False
    out.append(("np.u8 readonly", ro))
    for dt in ("f4", ">f4", "f8", "f2", "i8", ">i4", "c16", "?", "u2", "M8[s]", "O", "U3", "V3"):
        try:
            out.append(("np." + dt, np.zeros(4, dtype=dt)))
        except Exception:
            pass
    out.append(("np structured", np.zeros(3, dtype=[("a", "u1"), ("b", "f4")])))
    out.append(("np.f4[::2]", np.arange(10, dtype=np.float32)[::2]))
    out.append(("np.f8 nan/inf", np.array([np.nan, np.inf, -np.inf])))
    out.append(("np.float64(nan)", np.float64("nan")))
    out.append(("np.int64(2**62)", np.int64(2**62)))
    out.append(("np.uint64(2**64-1)", np.uint64(2**64 - 1)))
    out.append(("np.bool_", np.bool_(True)))
    out.append(("np.f4[2,0,3]", np.zeros((2, 0, 3), np.float32)))
    out.append(("np broadcast stride 0", np.broadcast_to(np.uint8(3), (4, 4))))
    return out


def make_tensors():
    """Tensors of every storable dtype and a few shapes, meta tensors and raw bases."""
    out = []
    dtypes = [getattr(C, n) for n in ("float32", "float64", "float16", "bfloat16", "uint8", "uint32", "int8", "int16",
                                      "int32", "int64", "bool", "float8_e4m3fn")]
    for dt in dtypes:
        for label, data in (("[2,3]", [[1, 0, 3], [4, 5, 6]]), ("[0]", []), ("scalar", 2), ("[0,3]", [[], []][:0]),
                            ("[1]", [7])):
            try:
                out.append((f"tensor{label}:{dt}", C._tensor_new_from_data(data, dtype=dt)))
            except Exception:
                pass
    meta = C.device("meta")
    for label, data in (("[2,3]", [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]), ("[0]", [])):
        try:
            out.append((f"meta{label}", C._tensor_new_from_data(data, device=meta)))
        except Exception:
            pass
    # Meta tensors carry any dtype, storable or not.
    every = sorted({d for d in vars(C).values() if isinstance(d, C.dtype)}, key=str)
    for dt in every:
        try:
            out.append((f"meta[2,1]:{dt}", C._tensor_new_from_data([[1], [0]], dtype=dt, device=meta)))
        except Exception:
            pass
    for label, args in (("TensorBase()", ()), ("TensorBase(0)", (0,)), ("TensorBase(2,0,3)", (2, 0, 3)),
                        ("TensorBase(3)", (3,))):
        try:
            out.append((label, C.TensorBase(*args)))
        except Exception:
            pass
    try:
        out.append(("frombuffer f64", C._frombuffer(bytes(range(16)), dtype=C.float64)))
        out.append(("from_flat [2,2]", C._tensor_from_flat([1.0, 2.0, 3.0, 4.0], [2, 2])))
        out.append(("from_flat [2,0]", C._tensor_from_flat([], [2, 0])))
    except Exception:
        pass
    return out


def make_storages(tmpdir):
    out = []
    S = C.StorageBase
    for label, make in (("S()", lambda: S()), ("S(0)", lambda: S(0)), ("S(8)", lambda: S(8)),
                        ("torch.UntypedStorage(4)", lambda: torch.UntypedStorage(4))):
        try:
            out.append((label, make()))
        except Exception:
            pass
    try:
        s = S(16)
        s._shim_fill(bytes(range(16)))
        out.append(("filled S(16)", s))
        out.append(("view [3:9]", s[3:9]))
        out.append(("view [9:3]", s[9:3]))
        out.append(("view [16:]", s[16:]))
    except Exception:
        pass
    path = os.path.join(tmpdir, "bytes.bin")
    with open(path, "wb") as f:
        f.write(bytes(range(32)))
    try:
        out.append(("from_file 32", S.from_file(path, False, 32)))
        out.append(("from_file 0", S.from_file(path, False, 0)))
    except Exception:
        pass
    return out, path


def make_pool(tmpdir):
    """(label, value) pairs; values are reused across calls."""
    pool = [
        ("None", None), ("True", True), ("False", False), ("0", 0), ("1", 1), ("-1", -1), ("2", 2), ("3", 3),
        ("2**31", 2**31), ("2**32", 2**32), ("2**62", 2**62), ("2**63-1", 2**63 - 1), ("2**63", 2**63),
        ("-2**63", -2**63), ("-2**63-1", -2**63 - 1), ("2**64", 2**64), ("10**40", 10**40), ("-10**40", -10**40),
        ("0.0", 0.0), ("-0.0", -0.0), ("0.5", 0.5), ("1.5", 1.5), ("nan", math.nan), ("inf", math.inf),
        ("-inf", -math.inf), ("1e308", 1e308), ("5e-324", 5e-324), ("1j", 1j), ("complex(nan,inf)",
                                                                               complex(math.nan, math.inf)),
        ("''", ""), ("'cpu'", "cpu"), ("'cuda:0'", "cuda:0"), ("'meta'", "meta"), ("'mps'", "mps"),
        ("'vulkan'", "vulkan"), ("'cpu:-1'", "cpu:-1"), ("'cpu:99999999999999999999'", "cpu:99999999999999999999"),
        ("':'", ":"), ("'cuda:'", "cuda:"), ("'\\x00'", "\x00"), ("'cpu\\x00x'", "cpu\x00x"),
        ("lone surrogate", "\udc80"), ("'é' * 50", "é" * 50), ("'a' * 100000", "a" * 100000), ("'.'", "."),
        ("'/'", "/"), ("'/dev/null'", "/dev/null"), ("missing path", os.path.join(tmpdir, "missing")),
        ("'aten.add.Tensor'", "aten.add.Tensor"),
        ("b''", b""), ("bytes(16)", bytes(16)), ("bytes(3)", bytes(3)), ("bytearray(8)", bytearray(8)),
        ("bytearray()", bytearray()), ("memoryview ro", memoryview(bytes(range(8))).toreadonly()),
        ("memoryview [::2]", memoryview(bytearray(32))[::2]), ("memoryview [::-1]", memoryview(bytearray(8))[::-1]),
        ("memoryview empty", memoryview(b"")), ("memoryview 'd'", memoryview(array.array("d", [1.0, 2.0]))),
        ("memoryview 2-d", memoryview(bytearray(12)).cast("B", (3, 4))),
        ("memoryview released", _released_view()),
        ("array('b')", array.array("b", [1, -1])), ("array('d')", array.array("d", [math.nan])),
        ("[]", []), ("()", ()), ("[[]]", [[]]), ("[[], []]", [[], []]), ("[[1],[2,3]]", [[1], [2, 3]]),
        ("[1,[2]]", [1, [2]]), ("[[1],2]", [[1], 2]), ("nested 127", nested(127)), ("nested 129", nested(129)),
        ("nested 5000", nested(5000)), ("recursive list", recursive_list()), ("[2**63]", [2**63]),
        ("[-2**63-1]", [-2**63 - 1]), ("[nan,inf,-inf]", [math.nan, math.inf, -math.inf]),
        ("[True,1.5]", [True, 1.5]), ("[None]", [None]), ("[object()]", [object()]), ("['a']", ["a"]),
        ("[1j]", [1j]), ("(1,2,3)", (1, 2, 3)), ("(-1,)", (-1,)), ("(2**63,)", (2**63,)), ("(2**40,2**40)",
                                                                                         (2**40, 2**40)),
        ("[0]*100000", [0] * 100000), ("range(5)", range(5)), ("range(2**62)", range(2**62)),
        ("{}", {}), ("{1:2}", {1: 2}), ("{'dim':0}", {"dim": 0}), ("set()", set()), ("frozenset", frozenset([1])),
        ("object()", object()), ("int", int), ("type", type), ("lambda", lambda *a, **k: None), ("gen()", gen()),
        ("Ellipsis", ...), ("NotImplemented", NotImplemented), ("slice(None)", slice(None)),
        ("slice(2**63,-2**63,0)", slice(2**63, -2**63, 0)), ("slice(-2**70,2**70)", slice(-2**70, 2**70)),
        ("slice(1,5,2)", slice(1, 5, 2)), ("slice('a')", slice("a", "b")),
        ("RaisingIndex", RaisingIndex()), ("WrongIndex", WrongIndex()), ("HugeIndex", HugeIndex()),
        ("RaisingFloat", RaisingFloat()), ("WrongFloat", WrongFloat()), ("RaisingLen", RaisingLen()),
        ("NegativeLen", NegativeLen()), ("HugeLen", HugeLen()), ("LyingSequence", LyingSequence()),
        ("RaisingIter", RaisingIter()), ("IterThenRaise", IterThenRaise()), ("WrongIter", WrongIter()),
        ("RaisingStr", RaisingStr()), ("WrongStr", WrongStr()), ("RaisingEq", RaisingEq()),
        ("RaisingBool", RaisingBool()), ("RaisingAttr", RaisingAttr()), ("RaisingBuffer", RaisingBuffer()),
        ("WrongBuffer", WrongBuffer()), ("IntSub(5)", IntSub(5)), ("IntSub(-1)", IntSub(-1)),
        ("FloatSub(nan)", FloatSub(math.nan)), ("StrSub('cpu')", StrSub("cpu")), ("ListSub([1.0])", ListSub([1.0])),
        ("TupleSub((2,))", TupleSub((2,))), ("DeviceLike", DeviceLike()),
        ("[RaisingIndex]", [RaisingIndex()]), ("[RaisingFloat]", [RaisingFloat()]), ("[IntSub(2)]", [IntSub(2)]),
        ("[FloatSub(1)]", [FloatSub(1.0)]),
        ("module C", C), ("C.TensorBase", C.TensorBase), ("C.StorageBase", C.StorageBase), ("C.dtype", C.dtype),
        ("C.device", C.device), ("torch.Tensor", torch.Tensor), ("torch.UntypedStorage", torch.UntypedStorage),
    ]
    for name in ("float32", "float64", "bool", "int64", "uint8", "complex64", "qint8", "float8_e5m2", "uint1",
                 "bits16", "float8_e4m3fn", "bfloat16", "float4_e2m1fn_x2"):
        pool.append((f"C.{name}", getattr(C, name)))
    for d in ("cpu", "meta", "cuda:1", "mps", "vulkan", "xla"):
        pool.append((f"device({d!r})", C.device(d)))
    pool.append(("finfo()", C.finfo()))
    pool.append(("iinfo()", C.iinfo()))
    pool.extend(numpy_values())
    return pool


def _released_view():
    m = memoryview(bytearray(4))
    m.release()
    return m


# ---- calling ----

class Stats:
    def __init__(self):
        self.calls = 0
        self.system_errors = []
        self.internal_errors = []
        self.slow = []

    def summary(self):
        return {"calls": self.calls, "system_errors": self.system_errors[:50],
                "internal_errors": self.internal_errors[:50],
                "slow": sorted(self.slow, reverse=True)[:20]}


STATS = Stats()


def call(label, fn, *args, **kwargs):
    """Calls fn; any Python exception is an answer. SystemError and leaked
    C++ exceptions are recorded: they point at a native mistake."""
    STATS.calls += 1
    _note(label)
    t0 = time.monotonic()
    try:
        fn(*args, **kwargs)
    except SystemError as e:
        STATS.system_errors.append(f"{label}: {type(e).__name__}: {str(e)[:200]}")
    except RecursionError:
        pass
    except Exception as e:
        msg = str(e) if not isinstance(e, Boom) else ""
        if "internal error" in msg:
            STATS.internal_errors.append(f"{label}: {type(e).__name__}: {msg[:200]}")
    finally:
        dt = time.monotonic() - t0
        if dt > 0.05:
            STATS.slow.append((round(dt, 3), label[:200]))


def param_names(fn):
    sig = getattr(fn, "__text_signature__", None)
    if not sig:
        return []
    names = []
    for part in sig.strip("()").split(","):
        part = part.strip().split("=")[0].strip()
        if part and not part.startswith(("$", "*", "/")):
            names.append(part)
    return names


def hammer(label, fn, pool, small, seeds=(), names=None, pairs=True):
    """The standard battery: no args, one hostile arg, pairs, repeats,
    unexpected keywords, and each seed with one slot made hostile."""
    names = param_names(fn) if names is None else names
    call(f"{label}()", fn)
    for a_label, a in pool:
        call(f"{label}({a_label})", fn, a)
    for a_label, a in small:
        for b_label, b in (small if pairs else ()):
            call(f"{label}({a_label}, {b_label})", fn, a, b)
        for k in (3, 5, 9):
            call(f"{label}({a_label} x{k})", fn, *([a] * k))
        call(f"{label}(bogus={a_label})", fn, bogus=a)
        call(f"{label}({a_label}, bogus={a_label})", fn, a, bogus=a)
        call(f"{label}(**{{surrogate: {a_label}}})", fn, **{"\udc80": a})
        call(f"{label}(**{{'': {a_label}}})", fn, **{"": a})
    for name in names:
        for a_label, a in pool:
            call(f"{label}({name}={a_label})", fn, **{name: a})
    for args, kwargs in seeds:
        call(f"{label}(seed)", fn, *args, **kwargs)
        for i in range(len(args) + 1):
            for a_label, a in pool:
                new = list(args)
                if i < len(args):
                    new[i] = a
                else:
                    new.append(a)
                call(f"{label}(seed, arg {i}={a_label})", fn, *new, **kwargs)
        for key in list(kwargs) + names:
            for a_label, a in pool:
                kw = dict(kwargs)
                kw[key] = a
                if key in names and names.index(key) < len(args):
                    continue
                call(f"{label}(seed, {key}={a_label})", fn, *args, **kw)


def native_functions():
    out = []
    for name in sorted(dir(C)):
        fn = getattr(C, name)
        if isinstance(fn, types.BuiltinFunctionType) and getattr(fn, "__module__", None) in ("torch._C", "torch"):
            out.append((name, fn))
    return out


NATIVE_TYPES = ("TensorBase", "StorageBase", "dtype", "device", "finfo", "iinfo")


def native_types():
    names = list(NATIVE_TYPES)
    for name in sorted(dir(C)):
        t = getattr(C, name)
        if isinstance(t, type) and name not in names and isinstance(t.__dict__.get("__new__"),
                                                                     types.BuiltinFunctionType):
            names.append(name)
    return [(n, getattr(C, n)) for n in names]


def native_members(tp):
    """(name, kind, descriptor) of the members the type itself defines natively."""
    out = []
    for name, d in tp.__dict__.items():
        if isinstance(d, (types.MethodDescriptorType, types.ClassMethodDescriptorType, types.WrapperDescriptorType)):
            out.append((name, "method", d))
        elif isinstance(d, types.GetSetDescriptorType) and name not in ("__dict__", "__weakref__"):
            out.append((name, "getset", d))
        elif isinstance(d, staticmethod) and isinstance(d.__func__, types.BuiltinFunctionType):
            out.append((name, "static", d.__func__))
    return out


# ---- sections ----

def seeds_for(name, tensors, storages, path):
    t = tensors[0][1]
    f8 = next((v for l, v in tensors if "float8" in l and "[2,3]" in l), t)
    s = next((v for l, v in storages if l == "filled S(16)"), C.StorageBase(16))
    table = {
        "_frombuffer": [((bytes(16),), {"dtype": C.float32}),
                        ((bytearray(16),), {"dtype": C.int64, "count": 1, "offset": 8})],
        "_asarray": [((s,), {"dtype": C.float32}), ((s,), {"dtype": C.bool, "copy": True})],
        "_tensor_from_flat": [(([1.0, 2.0, 3.0, 4.0], [2, 2]), {}),
                              (([1.0], [1]), {"dtype": C.bool, "device": C.device("cpu")})],
        "_tensor_new_from_data": [(([[1, 2], [3, 4]],), {}), (([1.5],), {"dtype": C.float16})],
        "_shim_same_device": [((t, t), {})],
        "_shim_tensor_bytes": [((t,), {})], "_shim_f16_bytes": [((t,), {}), ((f8,), {})],
        "_has_storage": [((t,), {})],
        "_set_throw_on_mutable_data_ptr": [((C._tensor_new_from_data([1.0]),), {})],
        "_set_warn_deprecated_on_mutable_data_ptr": [((C._tensor_new_from_data([1.0]),), {})],
        "_shim_throws_on_mutable_data_ptr": [((t,), {})], "_shim_warns_on_mutable_data_ptr": [((t,), {})],
        "_cuda_probe": [((0,), {})], "_cuda_counters": [((0,), {})], "_mps_probe": [((0,), {})],
        "_shim_sdpa_reference": [((None,), {})], "_shim_cuda_classify_refusal": [(("detail",), {})],
        "_set_default_dtype": [((C.float32,), {})], "_shim_set_grad_enabled_flag": [((True,), {})],
        "_aten_dispatch": [(("aten.add.Tensor", t, t), {}), (("aten.pow.Scalar", 2.0, f8), {}),
                           (("aten.pow.Tensor_Scalar", f8, 3), {}), (("aten.matmul.default", f8, f8), {}),
                           (("aten.adaptive_avg_pool1d.default", f8, [2]), {})],
    }
    return table.get(name, [])


def section_functions(pool, small, tensors, storages, path):
    # The class setters are write-once cells already filled by torch/__init__.py,
    # so calling them here only exercises their argument handling.
    for name, fn in native_functions():
        hammer(f"C.{name}", fn, pool, small, seeds_for(name, tensors, storages, path))
    C._set_default_dtype(C.float32)
    C._shim_set_grad_enabled_flag(True)


def instances_for(type_name, tensors, storages):
    if type_name == "TensorBase":
        return tensors
    if type_name == "StorageBase":
        return storages
    if type_name == "dtype":
        return [(n, getattr(C, n)) for n in ("float32", "bool", "complex128", "qint8", "uint1", "float8_e8m0fnu",
                                             "bits16", "int64")]
    if type_name == "device":
        return [(d, C.device(d)) for d in ("cpu", "cuda:3", "meta", "mps:0", "vulkan")]
    if type_name == "finfo":
        return [(str(d), C.finfo(d)) for d in (C.float16, C.complex64, C.float8_e8m0fnu)]
    if type_name == "iinfo":
        return [(str(d), C.iinfo(d)) for d in (C.uint64, C.int8)]
    return []


def section_types(pool, small, tensors, storages, path):
    wrong_self = [("None", None), ("1", 1), ("'x'", "x"), ("C.float32", C.float32), ("device", C.device("cpu"))]
    for tname, tp in native_types():
        # Constructors, directly, through __new__ and through a subclass.
        hammer(f"{tname}", tp, pool, small, names=["size", "device", "dtype", "type", "index"])
        if "__new__" in tp.__dict__:
            call(f"{tname}.__new__()", tp.__new__)
            for a_label, a in pool:
                call(f"{tname}.__new__({a_label})", tp.__new__, a)
            call(f"{tname}.__new__({tname})", tp.__new__, tp)
            try:
                sub = type("Sub" + tname, (tp,), {"__init__": lambda self, *a, **k: None})
            except TypeError:
                sub = None
            if sub is not None:
                hammer(f"Sub{tname}", sub, small, small)
                call(f"{tname}.__new__(Sub{tname})", tp.__new__, sub)
                for a_label, a in small:
                    call(f"{tname}.__new__(Sub{tname}, {a_label})", tp.__new__, sub, a)
        members = native_members(tp)
        for i, (inst_label, inst) in enumerate(instances_for(tname, tensors, storages)):
            # Every instance meets every member; a spread of them meets the whole pool.
            full = i % 5 == 0
            args = pool if full else small
            for mname, kind, d in members:
                label = f"{tname}[{inst_label}].{mname}"
                if kind == "getset":
                    call(f"{label} get", d.__get__, inst, tp)
                    for a_label, a in args:
                        call(f"{label} = {a_label}", d.__set__, inst, a)
                    call(f"del {label}", d.__delete__, inst)
                    if mname == "requires_grad":
                        call(f"{label} = False", d.__set__, inst, False)
                    for w_label, w in wrong_self:
                        call(f"{tname}.{mname}.__get__({w_label})", d.__get__, w, tp)
                elif kind == "static":
                    hammer(label, d, args, small, pairs=full)
                else:
                    if isinstance(d, types.ClassMethodDescriptorType):
                        bound = d.__get__(None, tp)
                    else:
                        bound = d.__get__(inst, tp)
                    hammer(label, bound, args, small, pairs=full)
                    for w_label, w in wrong_self:
                        call(f"{tname}.{mname}({w_label})", d, w)
            # Reference cycles through the tensor's own slots, then collection.
            if tname == "TensorBase":
                for attr in ("_shim_grad", "_backward_hooks"):
                    call(f"{inst_label}.{attr} = self", setattr, inst, attr, inst)
                gc.collect()
    # Reentrancy: arguments whose conversion rewrites the objects being read.
    victims = [v for _, v in tensors[:3]] + [v for _, v in storages[:3]]
    meddler = Meddler(victims)
    for v in victims:
        for mname in ("size", "stride", "__getitem__", "copy_", "_shim_fill", "_shim_set_data"):
            fn = getattr(v, mname, None)
            if fn is not None:
                call(f"{type(v).__name__}.{mname}(Meddler)", fn, meddler)
                call(f"{type(v).__name__}.{mname}(dim=Meddler)", fn, dim=meddler)
    call("TensorBase(Meddler, Meddler)", C.TensorBase, meddler, meddler)
    call("_tensor_new_from_data([Meddler])", C._tensor_new_from_data, [meddler])
    call("_tensor_from_flat([Meddler], [Meddler])", C._tensor_from_flat, [meddler], [meddler])
    gc.collect()


def section_dispatch(pool, small, tensors, storages, path):
    keys = list(C._aten_all_implemented())
    keys += ["", "aten", "aten.", "aten..", ".", "aten.add", "aten.add.Tensor.extra", "prims.add.default",
             "aten.\udc80.default", "x" * 1000, "aten.pow.Scalar", "aten.pow.Tensor_Scalar", "aten.matmul.default",
             "aten.adaptive_avg_pool1d.default"]
    f8 = [v for l, v in tensors if "float8" in l]
    some = [tensors[0][1], tensors[len(tensors) // 2][1]] + f8[:2]
    meta = [v for l, v in tensors if l.startswith("meta")]
    some += meta[:1]
    d = C._aten_dispatch
    call("_aten_dispatch()", d)
    for a_label, a in pool:
        call(f"_aten_dispatch({a_label})", d, a)
    for key in keys:
        call(f"_aten_dispatch({key!r})", d, key)
        for t in some:
            call(f"_aten_dispatch({key!r}, t)", d, key, t)
            call(f"_aten_dispatch({key!r}, t, t)", d, key, t, t)
            call(f"_aten_dispatch({key!r}, t, t, t, t)", d, key, t, t, t, t)
            call(f"_aten_dispatch({key!r}, self=t)", d, key, self=t)
        for a_label, a in small:
            call(f"_aten_dispatch({key!r}, {a_label})", d, key, a)
            call(f"_aten_dispatch({key!r}, t, {a_label})", d, key, some[0], a)
            call(f"_aten_dispatch({key!r}, f8, {a_label})", d, key, some[2], a)
            call(f"_aten_dispatch({key!r}, {a_label}, f8)", d, key, a, some[2])
            call(f"_aten_dispatch({key!r}, t, t, {a_label})", d, key, some[0], some[0], a)
            call(f"_aten_dispatch({key!r}, t, other={a_label})", d, key, some[0], other=a)
            call(f"_aten_dispatch({key!r}, t, dim={a_label})", d, key, some[0], dim=a)
            call(f"_aten_dispatch({key!r}, meta, {a_label})", d, key, some[-1], a)
    for args, kwargs in seeds_for("_aten_dispatch", tensors, storages, path):
        hammer("_aten_dispatch seed", lambda *a, **k: d(*a, **k), pool, [], [(args, kwargs)], names=[])
    # A keyword dictionary that changes while it is read.
    class Grows:
        def __init__(self, kw):
            self.kw = kw

        @property
        def __class__(self):
            self.kw["added" + str(len(self.kw))] = 1
            return Grows

    kw = {}
    kw["a"] = Grows(kw)
    call("_aten_dispatch(growing kwargs)", d, "aten.add.Tensor", some[0], **kw)
    section_door(pool, small, tensors)


def hostile_subclasses():
    """torch.Tensor subclasses whose __torch_dispatch__ misbehaves."""
    class WeirdList(list):
        def __iter__(self):
            raise Boom("__iter__")

        def __len__(self):
            raise Boom("__len__")

    def raising(cls, func, types, args=(), kwargs=None):
        raise Boom("__torch_dispatch__")

    def not_implemented(cls, func, types, args=(), kwargs=None):
        if kwargs is not None:
            kwargs.clear()
        return NotImplemented

    def weird_result(cls, func, types, args=(), kwargs=None):
        return WeirdList([1])

    def reenter(cls, func, types, args=(), kwargs=None):
        return C._aten_dispatch("aten.add.Tensor", *args)

    def raising_property(self):
        raise Boom("__torch_dispatch__ property")

    out = []
    for name, attr in (("raising", classmethod(raising)), ("not_implemented", classmethod(not_implemented)),
                       ("weird_result", classmethod(weird_result)), ("reenter", classmethod(reenter)),
                       ("not_callable", 5), ("raising_property", property(raising_property)),
                       ("staticmethod", staticmethod(lambda *a: None))):
        out.append((name, type("Hostile_" + name, (torch.Tensor,), {"__torch_dispatch__": attr})))
    return out


def section_door(pool, small, tensors):
    """The door before the native dispatcher: tensor subclasses, and the
    module-level names it consults replaced by hostile values."""
    d = C._aten_dispatch
    base = C._tensor_new_from_data([1.0, 2.0])
    for name, cls in hostile_subclasses():
        try:
            sub = C.TensorBase.__new__(cls, base)
        except Exception:
            continue
        for key in ("aten.add.Tensor", "aten.mul.Scalar", "aten.sum.default", "aten.bogus.default", "nodots", ""):
            call(f"_aten_dispatch({key!r}, {name} subclass)", d, key, sub, sub)
            call(f"_aten_dispatch({key!r}, t, alpha={name} subclass)", d, key, base, base, alpha=sub)
            for a_label, a in small:
                call(f"_aten_dispatch({key!r}, {name} subclass, {a_label})", d, key, sub, a, alpha=a)

    import torch._ops as ops
    import torch.utils._python_dispatch as pd
    names = [(C, "_len_torch_dispatch_stack"), (C, "_get_dispatch_stack_at"), (C, "_pop_torch_dispatch_stack"),
             (C, "_push_on_torch_dispatch_stack"), (C, "_get_dispatch_mode"), (C, "_unset_dispatch_mode"),
             (C, "_set_dispatch_mode"), (C, "_shim_dispatch_suppressed"),
             (ops, "_get_current_dispatch_mode_pre_dispatch"), (ops, "_pop_mode_from_pre_dispatch"),
             (ops, "_set_mode_pre_dispatch")]

    class Mode:
        def __torch_dispatch__(self, func, types, args=(), kwargs=None):
            return ("mode", len(args))

    replacements = [("None", None), ("raising", lambda *a: (_ for _ in ()).throw(Boom("replaced"))),
                    ("returns 2**70", lambda *a: 2**70), ("returns -5", lambda *a: -5), ("returns 1", lambda *a: 1),
                    ("returns Mode", lambda *a: Mode()), ("returns object", lambda *a: object()),
                    ("returns RaisingBool", lambda *a: RaisingBool())]
    saved = {(id(m), n): getattr(m, n, None) for m, n in names}
    saved_flag = getattr(pd, "_is_in_torch_dispatch_mode", None)
    try:
        for flag in (True, RaisingBool(), 1):
            pd._is_in_torch_dispatch_mode = flag
            for module, name in names:
                for r_label, r in replacements:
                    setattr(module, name, r)
                    for key in ("aten.add.Tensor", "aten.bogus.default", "nodots"):
                        call(f"_aten_dispatch({key!r}) with {name} = {r_label}", d, key, base, base, alpha=1)
                    setattr(module, name, saved[(id(module), name)])
            # Every name hostile at once.
            for r_label, r in replacements:
                for module, name in names:
                    setattr(module, name, r)
                call(f"_aten_dispatch with every door name = {r_label}", d, "aten.add.Tensor", base, base)
                for module, name in names:
                    setattr(module, name, saved[(id(module), name)])
    finally:
        for module, name in names:
            if saved[(id(module), name)] is None:
                if hasattr(module, name):
                    delattr(module, name)
            else:
                setattr(module, name, saved[(id(module), name)])
        pd._is_in_torch_dispatch_mode = saved_flag


def probe_tensors():
    """Small, valid operands for probing which argument lists an operator takes."""
    nd = C._tensor_new_from_data
    out = [nd([[1.0, -2.0, 3.0], [0.5, 0.0, -0.0]]), nd(1.5), nd([], dtype=C.float32),
           nd([[1, 2, 3], [4, 5, 6]]), nd([[True, False, True], [False, False, True]]),
           nd([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], dtype=C.float16), nd([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]],
                                                                      dtype=C.float8_e4m3fn),
           nd([[], [], []], dtype=C.uint8), nd([7], dtype=C.int32), nd([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]],
                                                                      dtype=C.float64),
           nd([[[1.0, 2.0], [3.0, 4.0]], [[5.0, 6.0], [7.0, 8.0]]]), nd([2, 0, 1], dtype=C.int64)]
    try:
        out.append(nd([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], device=C.device("meta")))
    except Exception:
        pass
    return out


def mutation_pool(pool, tensors):
    keep = {"None", "True", "0", "-1", "2", "2**31", "2**63", "-2**63", "10**40", "nan", "inf", "-inf", "0.5", "1j",
            "''", "'cpu'", "[]", "()", "[[1],[2,3]]", "(-1,)", "(2**63,)", "(2**40,2**40)", "[2**63]", "RaisingIndex",
            "RaisingFloat", "WrongIndex", "IntSub(5)", "FloatSub(nan)", "ListSub([1.0])", "TupleSub((2,))",
            "RaisingBool", "RaisingLen", "C.float32", "C.complex64", "C.qint8", "C.bool", "C.float8_e4m3fn",
            "device('meta')", "device('cuda:1')", "device('vulkan')", "object()", "slice(None)", "Ellipsis",
            "np.f4[::2]", "np.float64(nan)", "np.int64(2**62)"}
    out = [p for p in pool if p[0] in keep]
    out += [(f"probe tensor {i}", t) for i, t in enumerate(tensors)]
    out += [("[0, 0]", [0, 0]), ("[-100]", [-100]), ("[2**62]", [2**62]), ("[1, 2**62]", [1, 2**62]),
            ("100", 100), ("-100", -100), ("nested 5000", nested(5000)), ("recursive list", recursive_list()),
            ("[t, RaisingIndex]", [tensors[0], RaisingIndex()]), ("[t, None]", [tensors[0], None]),
            ("(t, t)", (tensors[0], tensors[0]))]
    return out


def section_operators(pool, small, tensors, storages, path, budget=12.0):
    """Each operator key with argument lists that pass its checks, then with
    one argument or keyword at a time made hostile."""
    d = C._aten_dispatch
    probes = probe_tensors()
    scalars = [2, 2.5, -1, True, 0, [0], [1, 0]]
    keys = list(C._aten_all_implemented())
    mutations = mutation_pool(pool, probes)
    deadline = time.monotonic() + budget
    for key in keys:
        working = []
        candidates = [(a,) for a in probes]
        candidates += [(a, b) for a in probes for b in probes[:6] + scalars]
        candidates += [(a, a, a) for a in probes] + [(a, a, 2) for a in probes[:4]] + [(a, 1, 2) for a in probes[:4]]
        candidates += [(a, [1], [0]) for a in probes[:4]] + [(a, 0, 0, 1) for a in probes[:4]]
        candidates += [([a, a],) for a in probes] + [([a, a], 0) for a in probes] + [((a, a), -1) for a in probes]
        for args in candidates:
            STATS.calls += 1
            _note(f"_aten_dispatch({key!r}, {len(args)} probe args)")
            try:
                d(key, *args)
            except SystemError as e:
                STATS.system_errors.append(f"{key} probe: {e}")
            except Exception as e:
                if "internal error" in str(e):
                    STATS.internal_errors.append(f"{key} probe: {str(e)[:200]}")
            else:
                working.append(args)
        if time.monotonic() > deadline:
            continue
        for args in working[:3]:
            for i in range(len(args) + 1):
                for m_label, m in mutations:
                    new = list(args)
                    if i < len(args):
                        new[i] = m
                    else:
                        new.append(m)
                    call(f"_aten_dispatch({key!r}, working args, slot {i}={m_label})", d, key, *new)
        for args in working[:1]:
            for kw in ("alpha", "dim", "keepdim", "dtype", "out", "other", "self", "rounding_mode", "bogus"):
                for m_label, m in mutations:
                    call(f"_aten_dispatch({key!r}, working args, {kw}={m_label})", d, key, *args, **{kw: m})
        # Arguments whose reading rewrites the operands, or drops the last
        # reference to the ones held in a list.
        for args in working[:2]:
            for i in range(len(args) + 1):
                fresh = [[fresh_copy(x) for x in a] if isinstance(a, (list, tuple)) else
                         fresh_copy(a) if isinstance(a, C.TensorBase) else a for a in args]
                lists = [a for a in fresh if isinstance(a, list)]
                victims = [a for a in fresh if isinstance(a, C.TensorBase)] + [x for l in lists for x in l]
                for m_label, m in (("Meddler", Meddler(victims)), ("Clearer", Clearer(lists))):
                    new = list(fresh)
                    if i < len(new):
                        new[i] = m
                    else:
                        new.append(m)
                    call(f"_aten_dispatch({key!r}, working args, slot {i}={m_label})", d, key, *new)
                    call(f"_aten_dispatch({key!r}, working args, alpha={m_label})", d, key, *fresh, alpha=m)


def section_random(pool, small, tensors, storages, path, budget=5.0):
    rng = random.Random(int(os.environ.get("HOSTILE_SEED", "20261212")))
    budget = float(os.environ.get("HOSTILE_BUDGET", budget))
    targets = []
    for name, fn in native_functions():
        targets.append((f"C.{name}", fn, param_names(fn)))
    for tname, tp in native_types():
        targets.append((tname, tp, ["size", "device", "dtype", "type", "index"]))
        for inst_label, inst in instances_for(tname, tensors, storages)[:6]:
            for mname, kind, d in native_members(tp):
                if kind == "method" and not isinstance(d, types.ClassMethodDescriptorType):
                    targets.append((f"{tname}[{inst_label}].{mname}", d.__get__(inst, tp), param_names(d)))
    values = pool + tensors + storages
    deadline = time.monotonic() + budget
    n = 0
    limit = int(os.environ.get("HOSTILE_MAX_CALLS", "200000"))
    while time.monotonic() < deadline and n < limit:
        n += 1
        label, fn, names = rng.choice(targets)
        k = rng.choice((0, 1, 1, 2, 2, 3, 4))
        picked = [rng.choice(values) for _ in range(k)]
        kwargs = {}
        for _ in range(rng.choice((0, 0, 1, 2))):
            key = rng.choice(names + ["bogus", "dim", "dtype", "device"]) if names else rng.choice(["bogus", "dim"])
            kwargs[key] = rng.choice(values)
        args_label = ", ".join(l for l, _ in picked) + "".join(f", {k}={v[0]}" for k, v in kwargs.items())
        call(f"{label}({args_label})", fn, *[v for _, v in picked], **{k: v[1] for k, v in kwargs.items()})
        if n % 5000 == 0:
            gc.collect()


SECTIONS = {"functions": section_functions, "types": section_types, "dispatch": section_dispatch,
            "operators": section_operators, "random": section_random}


def main(section):
    global _progress_map
    import faulthandler
    import mmap
    faulthandler.enable()
    warnings.simplefilter("ignore")
    sys.setrecursionlimit(2000)
    progress = os.environ.get("HOSTILE_PROGRESS")
    if progress:
        fd = os.open(progress, os.O_RDWR | os.O_CREAT, 0o644)
        os.ftruncate(fd, 4096)
        _progress_map = mmap.mmap(fd, 4096)
        _progress_map[:] = b" " * 4096
        os.close(fd)
    # What torch and numpy made at import lives to the end: collections
    # during the run walk only what the run makes.
    gc.freeze()
    limit = os.environ.get("HOSTILE_AS_LIMIT")
    if limit:
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (int(limit), int(limit)))
    with tempfile.TemporaryDirectory() as tmpdir:
        pool = make_pool(tmpdir)
        small = [p for p in pool if p[0] in (
            "None", "-1", "2**63", "-2**63", "nan", "''", "[]", "[[1],[2,3]]", "RaisingIndex", "RaisingStr",
            "memoryview [::2]", "C.float32", "device('meta')", "np.u8[8,8][:, ::3]")]
        tensors = make_tensors()
        storages, path = make_storages(tmpdir)
        if os.environ.get("HOSTILE_NO_HUGE"):
            # Under AddressSanitizer a failed `new` aborts instead of throwing:
            # leave out the sizes whose allocation is merely too large.
            huge = {"2**31", "2**32", "2**62", "2**63-1", "np.int64(2**62)", "range(2**62)", "HugeLen"}
            pool = [p for p in pool if p[0] not in huge]
        small = small + [tensors[0], tensors[-1], storages[0]]
        pool = pool + [tensors[0], tensors[1], tensors[-1], (tensors[-4])] + storages[:2]
        start = time.monotonic()
        SECTIONS[section](pool, small, tensors, storages, path)
        gc.collect()
        _note("done")
        out = STATS.summary()
        out["seconds"] = round(time.monotonic() - start, 2)
        print(json.dumps(out))


if __name__ == "__main__":
    main(sys.argv[1])
