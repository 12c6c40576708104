"""Records upstream torch's dtype facts and finfo/iinfo answers for every dtype.

Run with the oracle interpreter (upstream torch 2.13.0):
    build/oracle/bin/python tools/gen_info_fixture.py
Writes tests/module/fixtures/dtype_info.json.
"""
import json
import os

import torch

NAMES = [
    "float32", "float64", "float16", "bfloat16", "complex32", "complex64", "complex128", "uint8", "uint16",
    "uint32", "uint64", "int8", "int16", "int32", "int64", "bool", "qint8", "quint8", "qint32", "quint4x2",
    "quint2x4", "float8_e4m3fn", "float8_e4m3fnuz", "float8_e5m2", "float8_e5m2fnuz", "float8_e8m0fnu",
    "float4_e2m1fn_x2", "bits1x8", "bits2x4", "bits4x2", "bits8", "bits16", "uint1", "uint2", "uint3", "uint4",
    "uint5", "uint6", "uint7", "int1", "int2", "int3", "int4", "int5", "int6", "int7",
]


def attempt(fn):
    try:
        return {"ok": True, "value": fn()}
    except Exception as e:  # noqa: BLE001 - every failure is recorded
        return {"ok": False, "exc": type(e).__name__, "message": str(e)}


def facts(d):
    out = {a: attempt(lambda a=a: getattr(d, a)) for a in ("is_floating_point", "is_complex", "is_signed", "itemsize")}
    out["to_real"] = attempt(lambda: str(d.to_real()))
    out["to_complex"] = attempt(lambda: str(d.to_complex()))
    return out


def finfo(d):
    fi = torch.finfo(d)
    return {"bits": fi.bits, "eps": fi.eps, "max": fi.max, "min": fi.min, "tiny": fi.tiny,
            "smallest_normal": fi.smallest_normal, "resolution": fi.resolution, "dtype": fi.dtype}


def iinfo(d):
    ii = torch.iinfo(d)
    # min and max as text: uint64's max does not fit a JSON double
    return {"bits": ii.bits, "min": str(ii.min), "max": str(ii.max), "dtype": ii.dtype}


def main():
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
    out = os.path.join(root, "tests", "module", "fixtures", "dtype_info.json")
    rows = []
    for name in NAMES:
        d = getattr(torch, name)
        rows.append({"name": name, "facts": facts(d), "finfo": attempt(lambda: finfo(d)),
                     "iinfo": attempt(lambda: iinfo(d))})
    with open(out, "w", encoding="utf-8") as f:
        all_dtypes = [str(x) for x in torch._C._get_all_dtypes()]
        json.dump({"torch": torch.__version__, "all_dtypes": all_dtypes, "rows": rows}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
