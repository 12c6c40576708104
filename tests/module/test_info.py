import json
import os

from conftest import LOAD_C, run_python

FIXTURE = os.path.join(os.path.dirname(__file__), "fixtures", "dtype_info.json")


def run_c(code):
    r = run_python(LOAD_C + "import json\n" + code)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def test_finfo_and_iinfo_of_every_dtype_against_upstream():
    rows = json.load(open(FIXTURE))["rows"]
    names = [r["name"] for r in rows]
    ours = run_c(
        "def attempt(f):\n"
        "    try:\n        return {'ok': True, 'value': f()}\n"
        "    except Exception as e:\n        return {'ok': False, 'exc': type(e).__name__, 'message': str(e)}\n"
        "def fi(d):\n"
        "    x = C.finfo(d)\n"
        "    return dict(bits=x.bits, eps=x.eps, max=x.max, min=x.min, tiny=x.tiny,\n"
        "                smallest_normal=x.smallest_normal, resolution=x.resolution, dtype=x.dtype)\n"
        "def ii(d):\n"
        "    x = C.iinfo(d)\n"
        "    return dict(bits=x.bits, min=str(x.min), max=str(x.max), dtype=x.dtype)\n"
        f"print(json.dumps([[attempt(lambda: fi(getattr(C, n))), attempt(lambda: ii(getattr(C, n)))] for n in {names!r}]))\n")
    for row, (fi, ii) in zip(rows, ours):
        name = row["name"]
        # The same dtypes are accepted, with the same values, as upstream.
        assert fi["ok"] == row["finfo"]["ok"], name
        assert ii["ok"] == row["iinfo"]["ok"], name
        if fi["ok"]:
            assert fi["value"] == row["finfo"]["value"], name
        else:
            assert fi == row["finfo"], name
        if ii["ok"]:
            assert ii["value"] == row["iinfo"]["value"], name
        else:
            assert ii == row["iinfo"], name


def test_defaults_follow_the_default_dtype():
    out = run_c(
        "res = [C.finfo().dtype, C.finfo(None).dtype, C.iinfo().dtype, C.iinfo(dtype=None).dtype]\n"
        "C._set_default_dtype(C.float64)\n"
        "res += [C.finfo().dtype, C.finfo().bits, C.finfo(dtype=C.bfloat16).dtype]\n"
        "print(json.dumps(res))\n")
    assert out == ["float32", "float32", "int64", "int64", "float64", 64, "bfloat16"]


def test_repr():
    out = run_c("print(json.dumps([repr(C.finfo(C.float16)), str(C.finfo(C.float16)), repr(C.iinfo(C.int8)),\n"
                "  repr(C.iinfo(C.uint64)), repr(C.finfo(C.float32)), repr(C.finfo(C.float8_e8m0fnu)),\n"
                "  repr(C.finfo(C.complex128))]))\n")
    # Six significant digits, as upstream prints every field.
    assert out == [
        "finfo(resolution=0.001, min=-65504, max=65504, eps=0.000976562, smallest_normal=6.10352e-05, "
        "tiny=6.10352e-05, dtype=float16)",
        "finfo(resolution=0.001, min=-65504, max=65504, eps=0.000976562, smallest_normal=6.10352e-05, "
        "tiny=6.10352e-05, dtype=float16)",
        "iinfo(min=-128, max=127, dtype=int8)",
        "iinfo(min=0, max=1.84467e+19, dtype=uint64)",
        "finfo(resolution=1e-06, min=-3.40282e+38, max=3.40282e+38, eps=1.19209e-07, smallest_normal=1.17549e-38, "
        "tiny=1.17549e-38, dtype=float32)",
        "finfo(resolution=1, min=5.87747e-39, max=1.70141e+38, eps=1, smallest_normal=5.87747e-39, "
        "tiny=5.87747e-39, dtype=float8_e8m0fnu)",
        "finfo(resolution=1e-15, min=-1.79769e+308, max=1.79769e+308, eps=2.22045e-16, smallest_normal=2.22507e-308, "
        "tiny=2.22507e-308, dtype=float64)",
    ]


def test_argument_errors_and_immutability():
    out = run_c(
        "res = []\n"
        "for f in (lambda: C.finfo('float32'), lambda: C.iinfo(3), lambda: C.finfo(C.float32, C.float32),\n"
        "          lambda: C.finfo(type=C.float32)):\n"
        "    try:\n        f(); res.append('no error')\n"
        "    except TypeError as e:\n        res.append('TypeError')\n"
        "x = C.finfo(C.float32)\n"
        "for attr in ('eps', 'bits', 'dtype', 'new'):\n"
        "    try:\n        setattr(x, attr, 1); res.append('no error')\n"
        "    except AttributeError:\n        res.append('AttributeError')\n"
        "y = C.finfo(C.float32)\n"
        "res += [x == y, x == x, hash(x) != hash(y), hasattr(x, '__dict__'), C.finfo.__module__, C.iinfo.__name__]\n"
        "import inspect\n"
        "res += [str(inspect.signature(C.finfo)), str(inspect.signature(C.iinfo))]\n"
        "res += [type(C.iinfo(C.uint64).max).__name__, type(C.finfo(C.float16).max).__name__]\n"
        "print(json.dumps(res))\n")
    assert out[:4] == ["TypeError"] * 4
    assert out[4:] == ["AttributeError"] * 4 + [False, True, True, False, "torch", "iinfo", "(dtype=None)",
                                                 "(dtype=None)", "int", "float"]


def test_wrong_argument_type_names_dtype():
    out = run_c("try:\n    C.finfo('float32')\nexcept TypeError as e:\n    print(json.dumps(str(e)))\n")
    assert "'dtype'" in out and "str" in out
