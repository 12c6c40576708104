"""Records what upstream torch answers for tensor construction and introspection.

Run with the oracle interpreter (upstream torch 2.13.0):
    build/oracle/bin/python tools/gen_tensor_fixture.py
Writes tests/module/fixtures/tensor_upstream.json: for each case, either the
result (shape, dtype, values) or the exception type and message.
"""
import json
import os
import struct

import torch

# Nested Python data for torch.tensor (given as source text).
DATA = [
    "[]", "[[], []]", "True", "3", "2.5", "-0.0", "[True, 1]", "[True, 1.5]", "[True, False]", "[1, 2, 3]",
    "[[1, 2], [3, 4]]", "((1, 2), (3, 4))", "[(1.5, 2), [3, 4]]", "[2**63 - 1]", "[[[1]], [[2]]]",
    "[[1, 2], [3]]", "[[1], [2, 3]]", "[[[1, 2]], [[3]]]", "[[[]], [[]]]",
]

# Explicit dtypes for torch.tensor: (data, dtype name).
DATA_DTYPE = [
    ("[1.9, -1.9]", "int32"), ("[0.0, -0.0, float('nan'), 2]", "bool"), ("[1, 0, 7]", "bool"),
    ("[300, -1]", "uint8"), ("[1.5, 2.25]", "float16"), ("[1.0 / 3]", "bfloat16"), ("[True, False]", "float64"),
    ("[1, 2]", "int8"), ("[65519.0, 65520.0, 1e-8]", "float16"),
]

# torch.frombuffer: (bytes as hex, keyword arguments as source text).
F32_PAIR = struct.pack("<ff", 1.5, -2.0).hex()
BUFFERS = [
    (F32_PAIR, "dtype=torch.float32"),
    (F32_PAIR, "dtype=torch.float32, count=1"),
    (F32_PAIR, "dtype=torch.float32, offset=4"),
    (F32_PAIR, "dtype=torch.float32, offset=7, count=-1"),
    (F32_PAIR, "dtype=torch.float32, offset=8"),
    ("", "dtype=torch.float32"),
    ("", "dtype=torch.float32, count=3"),
    (F32_PAIR, "dtype=torch.float32, count=0"),
    (F32_PAIR, "dtype=torch.float32, count=-7"),
    ("00" * 10, "dtype=torch.float32, offset=1"),
    ("00" * 10, "dtype=torch.float32, offset=2"),
    ("01" * 7, "dtype=torch.int16, count=4"),
    ("010203", "dtype=torch.uint8, offset=1, count=2"),
    ("0002ff", "dtype=torch.bool"),
    ("ff7f0080", "dtype=torch.int16"),
    ("0102030405060708", "dtype=torch.int64"),
    (F32_PAIR, "dtype=torch.float32, offset=-1"),
    (F32_PAIR, "dtype=torch.float32, count=3"),
]

# Introspection and construction edge cases (source text evaluated with torch).
EXPRESSIONS = [
    "torch.zeros(2, 3).size(2)",
    "torch.zeros(2, 3).size(-3)",
    "torch.zeros(2, 3).size(-1)",
    "torch.zeros(()).size(0)",
    "torch.zeros(2, 3).stride(2)",
    "torch.zeros(2, 3).stride(-1)",
    "torch.Tensor(2, -1)",
    "torch.Tensor(-3)",
    "torch.empty(2, 3, device='meta').tolist()",
    "setattr(torch.zeros(2, dtype=torch.int64), 'requires_grad', True)",
    "(lambda x: x[1].data_ptr() - x.data_ptr())(torch.zeros(2, 3))",
    "(lambda x: x[:, 1].data_ptr() - x.data_ptr())(torch.zeros(2, 3, dtype=torch.float64))",
    "torch.zeros(2, 3).t().is_contiguous()",
    "torch.zeros(2, 1, 3).is_contiguous()",
    "torch.zeros(2, 3, 4, 5).permute(0, 3, 1, 2).is_contiguous(memory_format=torch.channels_last)",
    "torch.zeros(2, 3, 4, 5).is_contiguous(memory_format=torch.channels_last)",
    "torch.zeros(2, 3).t().stride()",
    "torch.zeros(2, 3)[1].storage_offset()",
    "torch.zeros(2, 3).element_size()",
    "torch.zeros(2, dtype=torch.bool).element_size()",
    "torch.zeros(2, dtype=torch.complex128).element_size()",
    "torch.zeros(2, 0).tolist()",
    "torch.zeros(0, 3).tolist()",
    "torch.tensor([1.0 / 3], dtype=torch.bfloat16).tolist()",
    "torch.tensor(2.5).tolist()",
    "torch.tensor([[1, 2], [3, 4]]).t().tolist()",
]


def describe(value):
    if isinstance(value, torch.Tensor):
        return {"shape": list(value.shape), "dtype": str(value.dtype).replace("torch.", ""), "values": value.tolist()}
    return {"value": value}


def record(source, thunk):
    try:
        out = thunk()
    except Exception as e:  # noqa: BLE001 - every failure is recorded
        return {"source": source, "ok": False, "exc": type(e).__name__, "message": str(e)}
    return {"source": source, "ok": True, **describe(out)}


def main():
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
    out = os.path.join(root, "tests", "module", "fixtures", "tensor_upstream.json")
    fixture = {
        "data": [record(d, lambda d=d: torch.tensor(eval(d))) for d in DATA],
        "data_dtype": [
            dict(record(d, lambda d=d, n=n: torch.tensor(eval(d), dtype=getattr(torch, n))), dtype_arg=n)
            for d, n in DATA_DTYPE
        ],
        "buffers": [
            dict(record(kw, lambda h=h, kw=kw: eval(f"torch.frombuffer(bytearray.fromhex(h), {kw})")), hex=h)
            for h, kw in BUFFERS
        ],
        "expressions": [record(e, lambda e=e: eval(e)) for e in EXPRESSIONS],
    }
    with open(out, "w", encoding="utf-8") as f:
        json.dump(fixture, f, indent=1, sort_keys=True, default=str)
        f.write("\n")


if __name__ == "__main__":
    main()
