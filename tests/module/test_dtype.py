import json
import os

import pytest

from conftest import LOAD_C, run_python

FIXTURE = os.path.join(os.path.dirname(__file__), "fixtures", "dtype_info.json")

NAMES = [
    "float32", "float64", "float16", "bfloat16", "complex32", "complex64", "complex128", "uint8", "uint16",
    "uint32", "uint64", "int8", "int16", "int32", "int64", "bool", "qint8", "quint8", "qint32", "quint4x2",
    "quint2x4", "float8_e4m3fn", "float8_e4m3fnuz", "float8_e5m2", "float8_e5m2fnuz", "float8_e8m0fnu",
    "float4_e2m1fn_x2", "bits1x8", "bits2x4", "bits4x2", "bits8", "bits16", "uint1", "uint2", "uint3", "uint4",
    "uint5", "uint6", "uint7", "int1", "int2", "int3", "int4", "int5", "int6", "int7",
]
ABBR = [
    "f32", "f64", "f16", "bf16", "c32", "c64", "c128", "u8", "u16", "u32", "u64", "i8", "i16", "i32", "i64", "b8",
    "qi8", "qu8", "qi32", "qu4x2", "qu2x4", "f8e4m3fn", "f8e4m3fnuz", "f8e5m2", "f8e5m2fnuz", "f8e8m0fnu",
    "f4e2m1fnx2", "b1x8", "b2x4", "b4x2", "b8x1", "b16x1", "uint1", "uint2", "uint3", "uint4", "uint5", "uint6",
    "uint7", "int1", "int2", "int3", "int4", "int5", "int6", "int7",
]
STORABLE = {"float32", "float64", "float16", "bfloat16", "uint8", "uint32", "int8", "int16", "int32", "int64", "bool",
            "float8_e4m3fn"}


def run_c(code, env=None):
    """Runs `code` after loading the extension as C; returns what it prints as JSON."""
    r = run_python(LOAD_C + "import json\n" + code, env=env)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


@pytest.fixture(scope="module")
def facts():
    return run_c(
        "out = {}\n"
        f"for n in {NAMES!r}:\n"
        "    d = getattr(C, n)\n"
        "    out[n] = dict(is_floating_point=d.is_floating_point, is_complex=d.is_complex, is_signed=d.is_signed,\n"
        "                  itemsize=d.itemsize, abbr=d.abbr, has_storage=d._has_storage, to_real=str(d.to_real()),\n"
        "                  to_complex=str(d.to_complex()), repr=repr(d), str=str(d), hash=hash(d),\n"
        "                  reduce=d.__reduce__(), registered=d is getattr(C, n))\n"
        "print(json.dumps(out))\n")


def test_every_dtype_is_registered_with_its_code_order_and_table_facts(facts):
    assert list(facts) == NAMES
    for code, name in enumerate(NAMES):
        f = facts[name]
        assert f["hash"] == code
        assert f["repr"] == f["str"] == "torch." + name
        assert f["reduce"] == name
        assert f["abbr"] == ABBR[code]
        assert f["has_storage"] == (name in STORABLE), name


def test_dtype_facts_agree_with_upstream_where_upstream_answers(facts):
    rows = json.load(open(FIXTURE))["rows"]
    assert [r["name"] for r in rows] == NAMES
    for row in rows:
        ours = facts[row["name"]]
        for attr, answer in row["facts"].items():
            if answer["ok"]:
                assert ours[attr] == answer["value"], (row["name"], attr)


def test_facts_upstream_cannot_answer():
    # Upstream raises for these; the table answers.
    out = run_c("print(json.dumps([C.qint8.is_signed, C.quint8.is_signed, C.qint32.is_signed, C.bits16.is_signed,\n"
                "  str(C.int8.to_complex()), str(C.uint8.to_complex()), str(C.float8_e5m2.to_complex())]))\n")
    assert out == [True, False, True, False, "torch.int8", "torch.uint8", "torch.float8_e5m2"]


def test_converted_dtypes_are_new_objects_equal_to_the_registered_ones():
    out = run_c(
        "r = C.complex64.to_real()\n"
        "print(json.dumps([r == C.float32, r is C.float32, C.float32.to_real() is C.float32,\n"
        "  C.float32.to_real() == C.float32, {C.float32: 'x'}.get(r), C.bfloat16.to_complex() == C.complex64,\n"
        "  C.complex32.to_real() == C.float16]))\n")
    assert out == [True, False, False, True, "x", True, True]


def test_comparisons():
    out = run_c(
        "res = [C.float32 == 0, C.float32 != 'float32', C.float32 == C.float32, C.float32 != C.float64,\n"
        "       C.float32 == C.float64]\n"
        "for op in ('__lt__', '__le__', '__gt__', '__ge__'):\n"
        "    res.append(getattr(C.float32, op)(C.float64) is NotImplemented)\n"
        "try:\n    C.float32 < C.float64\nexcept TypeError:\n    res.append('TypeError')\n"
        "class Eq:\n    def __eq__(self, o): return True\n"
        "res.append(C.float32 != Eq())\n"
        "print(json.dumps(res))\n")
    # dtype == anything-else answers False itself, so the reflected __eq__ never runs.
    assert out == [False, True, True, True, False, True, True, True, True, "TypeError", True]


def test_aliases_are_the_registered_objects():
    out = run_c(
        "pairs = dict(float='float32', double='float64', half='float16', short='int16', int='int32', long='int64',\n"
        "             chalf='complex32', cfloat='complex64', cdouble='complex128')\n"
        "print(json.dumps({a: getattr(C, a) is getattr(C, n) for a, n in pairs.items()}))\n")
    assert all(out.values()) and len(out) == 9


def test_registration_order():
    # Module attributes keep the order in which the registrations added them.
    out = run_c("print(json.dumps([k for k in vars(C) if not k.startswith('__')]))\n")
    head = ["dtype", "_get_all_dtypes", "_set_default_dtype", "get_default_dtype"] + NAMES + [
        "float", "double", "half", "short", "int", "long", "chalf", "cfloat", "cdouble", "device"]
    assert out[:len(head)] == head
    assert out.index("finfo") + 1 == out.index("iinfo") and out.index("finfo") > out.index("device")


def test_get_all_dtypes():
    out = run_c("a = C._get_all_dtypes()\n"
                "print(json.dumps([[str(d) for d in a], [d is getattr(C, str(d)[6:]) for d in a],\n"
                "  C._get_all_dtypes() is a, type(a).__name__]))\n")
    names, registered, same_list, kind = out
    expected = [n for i, n in enumerate(NAMES) if i <= 15 or 21 <= i <= 31]
    assert names == ["torch." + n for n in expected] and len(names) == 27
    assert names[0] == "torch.float32" and names[-1] == "torch.bits16"
    assert not any(registered) and not same_list and kind == "list"
    upstream = json.load(open(FIXTURE))["all_dtypes"]
    assert sorted(names) == sorted(upstream)


def test_dtype_class_cannot_be_instantiated_or_subclassed():
    out = run_c(
        "res = [C.dtype.__module__, C.dtype.__name__, C.dtype.__doc__, type(C.float32) is C.dtype]\n"
        "for f in (lambda: C.dtype(), lambda: type('D', (C.dtype,), {})):\n"
        "    try:\n        f(); res.append('no error')\n    except TypeError as e:\n        res.append('TypeError')\n"
        "try:\n    C.float32.itemsize = 3\nexcept AttributeError:\n    res.append('AttributeError')\n"
        "print(json.dumps(res))\n")
    assert out == ["torch", "dtype", "`torch.float32` and friends.", True, "TypeError", "TypeError",
                   "AttributeError"]


def test_pickle_stores_a_reference_to_the_global():
    out = run_c(
        "import pickle, sys\n"
        "sys.modules['torch'] = C\n"
        "res = [pickle.loads(pickle.dumps(getattr(C, n))) is getattr(C, n) for n in ('float32', 'int7', 'bool')]\n"
        "res.append(b'float32' in pickle.dumps(C.float32))\n"
        "print(json.dumps(res))\n")
    assert out == [True, True, True, True]


def test_default_dtype_rules():
    out = run_c(
        "res = [C.get_default_dtype() is C.float32]\n"
        "for arg in (C.float8_e4m3fn, C.float8_e5m2, C.float4_e2m1fn_x2, C.complex64, C.int64, C.bool, 'float64',\n"
        "            None):\n"
        "    try:\n        C._set_default_dtype(arg); res.append('no error')\n"
        "    except TypeError as e:\n        res.append(str(e))\n"
        "res.append(C.get_default_dtype() is C.float32)\n"
        "res.append(C._set_default_dtype(C.float64))\n"
        "res.append(C.get_default_dtype() is C.float64)\n"
        "C._set_default_dtype(dtype=C.bfloat16)\n"
        "res.append(str(C.get_default_dtype()))\n"
        "C._set_default_dtype(C.float16)\n"
        "res.append(C.get_default_dtype() is C.half)\n"
        "for args, kw in (((), {}), ((C.float32, C.float32), {}), ((), {'x': C.float32})):\n"
        "    try:\n        C._set_default_dtype(*args, **kw); res.append('no error')\n"
        "    except TypeError:\n        res.append('TypeError')\n"
        "print(json.dumps(res))\n")
    only = "only floating-point types are supported as the default type"
    assert out == [
        True, "couldn't find storage object Float8_e4m3fnStorage", "couldn't find storage object Float8_e5m2Storage",
        "couldn't find storage object Float4_e2m1fn_x2Storage", only, only, only, "invalid dtype object: " + only,
        "invalid dtype object: " + only, True, None, True, "torch.bfloat16", True, "TypeError", "TypeError",
        "TypeError"]


def test_default_dtype_functions_have_text_signatures():
    out = run_c("import inspect\n"
                "print(json.dumps([str(inspect.signature(f)) for f in (C._get_all_dtypes, C._set_default_dtype,\n"
                "  C.get_default_dtype)]))\n")
    assert out == ["()", "(dtype)", "()"]
