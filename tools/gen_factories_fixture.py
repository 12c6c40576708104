"""Records what upstream torch answers for the tensor factories, ranges,
fill_/zero_ and the window functions.

Run with the oracle interpreter (upstream torch 2.13.0):
    build/oracle/bin/python tools/gen_factories_fixture.py
Writes tests/module/fixtures/factories_upstream.json: {case: result}. A case
is Python source run with `torch` in scope; statements may precede the last
expression, separated by "; ". The default dtype is float32 again after each
case. Results are {"dtype", "shape", "stride", "device", "grad", "values"}
(floats as hex text, so comparisons are bit for bit) or {"error", "msg"}.
"""
import json
import os
import sys

DTYPES = ["float32", "float64", "float16", "bfloat16", "uint8", "int8", "int16", "int32", "int64", "bool"]

FACTORIES = [
    "torch.zeros(2, 3)", "torch.zeros((2, 3))", "torch.zeros([4])", "torch.zeros(torch.Size([2, 1]))",
    "torch.zeros(())", "torch.zeros(0, 3)", "torch.zeros([])",
    # Empty tensors whose contiguous strides differ from upstream's clamped ones: compared by shape and dtype.
    "x = torch.randn(3, 0); [list(x.shape), str(x.dtype)]", "torch.rand(0, 2, dtype=torch.float64)",
    "x = torch.randint(5, (2, 0)); [list(x.shape), str(x.dtype)]", "x = torch.empty(3, 0).normal_(); [list(x.shape), str(x.dtype)]",
    "x = torch.zeros(4, 0, 2).uniform_(); [list(x.shape), str(x.dtype)]", "x = torch.zeros(3, 0).add_(1); [list(x.shape), str(x.dtype)]",
    "torch.ones(3, requires_grad=True)", "torch.zeros(2, requires_grad=True, dtype=torch.float64)",
    "torch.ones(2, requires_grad=True, dtype=torch.int64)",
    "torch.empty(2, 3)", "torch.empty(0)", "torch.empty((), dtype=torch.int32)",
    "torch.set_default_dtype(torch.float64); torch.zeros(2)",
    "torch.set_default_dtype(torch.float64); torch.full((2,), 1.25)",
    "torch.set_default_dtype(torch.float64); torch.eye(2)",
    "torch.set_default_dtype(torch.float16); torch.ones(2)",
    "torch.set_default_dtype(torch.bfloat16); torch.empty(1)",
    "torch.full((2, 3), True)", "torch.full((2, 3), 7)", "torch.full((2, 3), 7.5)", "torch.full((), 2)",
    "torch.full((2,), 0.1, dtype=torch.float16)", "torch.full((2,), 0.1, dtype=torch.bfloat16)",
    "torch.full((2,), 0.1, dtype=torch.float64)", "torch.full((2,), 2.7, dtype=torch.int64)",
    "torch.full((2,), -2.7, dtype=torch.int32)", "torch.full((2,), 300, dtype=torch.uint8)",
    "torch.full((2,), -1, dtype=torch.uint8)", "torch.full((2,), 1e6, dtype=torch.float16)",
    "torch.full((1,), 1e6, dtype=torch.float16)", "torch.full((2,), 128, dtype=torch.int8)",
    "torch.full((2,), -129, dtype=torch.int8)", "torch.full((2,), 2**31, dtype=torch.int32)",
    "torch.full((2,), 1e39, dtype=torch.float32)", "torch.full((2,), float('inf'))",
    "torch.full((2,), float('nan'), dtype=torch.bool)", "torch.full((2,), 0.5, dtype=torch.bool)",
    "torch.full((2,), 0, dtype=torch.bool)", "torch.full((2,), float('nan'), dtype=torch.int32)",
    "torch.full((2,), 3, dtype=torch.float32)", "torch.full((2,), True, dtype=torch.float32)",
    "torch.full((2,), 1.5, requires_grad=True)", "torch.full((2,), torch.tensor(2.5))",
    "torch.full((2,), 1, dtype=torch.float8_e4m3fn)",
    "torch.zeros(2, -1)", "torch.full((2, -3), 1.0)", "torch.zeros('ab')",
    "torch.zeros(2, dtype=torch.complex64)", "torch.zeros(2, dtype=torch.quint8)",
    "torch.zeros(2, layout=torch.sparse_coo)", "torch.zeros(2, layout=torch.strided)",
    "torch.zeros(2, pin_memory=False)", "torch.zeros(2, device='cuda')", "torch.zeros(2, device='xla')",
    "torch.zeros(2, 3, device='meta')", "torch.full((2,), 300, dtype=torch.uint8, device='meta')",
    "torch.ones(2, 3, dtype=torch.float16, device='meta')", "torch.eye(2, 3, device='meta')",
    "torch.empty(2, memory_format=torch.contiguous_format)",
    "torch.eye(3)", "torch.eye(3, 2)", "torch.eye(2, 4)", "torch.eye(0)", "torch.eye(3, 0)",
    "torch.eye(2, dtype=torch.bool)", "torch.eye(2, dtype=torch.int32)", "torch.eye(-1)", "torch.eye(2, -3)",
    "torch.eye(2, requires_grad=True)",
    "torch.empty_strided((2, 3), (3, 1))", "torch.empty_strided((2, 1), (1, 7))",
    "torch.empty_strided((2, 3), (1, 2), device='meta')", "torch.empty_strided((2, 3), (3,))",
    "torch.empty_strided((2, -1), (1, 1))", "torch.empty_strided((2, 3), (-1, 1))",
    "torch.empty_strided((), (), dtype=torch.int16)",
    "torch.zeros(2, 2**62, 4)",
]
FACTORIES += [f"torch.zeros(2, dtype=torch.{d})" for d in DTYPES]
FACTORIES += [f"torch.ones(2, 1, dtype=torch.{d})" for d in DTYPES]
FACTORIES += [f"torch.full((3,), 5, dtype=torch.{d})" for d in DTYPES]
FACTORIES += [f"torch.eye(2, 3, dtype=torch.{d})" for d in DTYPES]

LIKE = [
    "x = torch.ones(2, 3, dtype=torch.int16); torch.zeros_like(x)",
    "x = torch.ones(2, 3, dtype=torch.int16); torch.ones_like(x)",
    "x = torch.ones(2, 3, dtype=torch.int16); torch.empty_like(x)",
    "x = torch.ones(2, 3); torch.ones_like(x, dtype=torch.float64)",
    "x = torch.ones(2, 3); torch.zeros_like(x, requires_grad=True)",
    "x = torch.ones(2, 3); torch.empty_like(x, memory_format=torch.contiguous_format)",
    "x = torch.ones(2, 3); torch.empty_like(x, memory_format=torch.preserve_format)",
    "x = torch.ones(2, 3); torch.zeros_like(x, device='meta')",
    "x = torch.ones(2, 3, dtype=torch.bfloat16); torch.full_like(x, 0.1)",
    "x = torch.ones(2, 3, dtype=torch.int64); torch.full_like(x, 3.7)",
    "x = torch.ones(2, 3, dtype=torch.int64); torch.full_like(x, -3.7)",
    "x = torch.ones(2, dtype=torch.uint8); torch.full_like(x, 256)",
    "x = torch.ones(2, dtype=torch.bool); torch.full_like(x, 2)",
    "x = torch.ones(2, 2); torch.full_like(x, True)",
    "x = torch.ones(()); torch.full_like(x, 5, dtype=torch.int8)",
    "x = torch.ones(2, dtype=torch.int32); x.new_zeros(3)",
    "x = torch.ones(2, dtype=torch.int32); x.new_ones((2, 2))",
    "x = torch.ones(2, dtype=torch.int32); x.new_empty(3)",
    "x = torch.ones(2, dtype=torch.int32); x.new_ones(2, dtype=torch.float16)",
    "x = torch.ones(2); x.new_full((2, 2), 3.7, dtype=torch.int64)",
    "x = torch.ones(2); x.new_full((2,), -3.7, dtype=torch.int64)",
    "x = torch.ones(2, dtype=torch.float16); x.new_full((3,), 1e5)",
    "x = torch.ones(2, dtype=torch.float16); x.new_full((1,), 1e5)",
    "x = torch.ones(2); x.new_zeros(2, requires_grad=True)",
    "x = torch.ones(2); x.new_zeros((2, -1))",
    "x = torch.ones(2); x.new_ones(2, device='meta')",
]

FILL = [
    "x = torch.zeros(2, 3); [x.fill_(2.5) is x, x]",
    "x = torch.zeros(3, dtype=torch.int64); x.fill_(2.7)",
    "x = torch.zeros(3, dtype=torch.int64); x.fill_(-2.7)",
    "x = torch.zeros(3); x.fill_(3)",
    "x = torch.zeros(3, dtype=torch.bool); x.fill_(0.5)",
    "x = torch.zeros(3, dtype=torch.bool); x.fill_(float('nan'))",
    "x = torch.ones(3, dtype=torch.bool); x.fill_(0)",
    "x = torch.zeros(2, dtype=torch.uint8); x.fill_(300)",
    "x = torch.zeros(2, dtype=torch.uint8); x.fill_(-1)",
    "x = torch.zeros(1, dtype=torch.float16); x.fill_(1e6)",
    "x = torch.zeros(2, dtype=torch.float16); x.fill_(1e6)",
    "x = torch.zeros(2, dtype=torch.bfloat16); x.fill_(0.1)",
    "x = torch.zeros(2, dtype=torch.float16); x.fill_(0.1)",
    "x = torch.zeros(2, dtype=torch.int8); x.fill_(True)",
    "x = torch.zeros(3); x.fill_(torch.tensor(1.5, dtype=torch.float64))",
    "x = torch.zeros(3, dtype=torch.int32); x.fill_(torch.tensor(2.9))",
    "x = torch.zeros(3, dtype=torch.uint8); x.fill_(torch.tensor(300))",
    "x = torch.zeros(3); x.fill_(torch.tensor([1.5]))",
    "x = torch.zeros(3); x.fill_(None)",
    "x = torch.zeros(3); x.fill_('a')",
    "x = torch.zeros(4, 4); x[1:3, ::2].fill_(7); x",
    "x = torch.zeros(4, 4); x.t()[0].fill_(7); x",
    "x = torch.zeros(4, 4); x[:, 1].zero_(); x",
    "x = torch.ones(4, 4, dtype=torch.int32); x[::2].zero_(); x",
    "x = torch.ones(2); y = x.expand(3, 2); y.fill_(5); [x, y]",
    "x = torch.ones(2); y = x.expand(3, 2); y.fill_(torch.tensor(5.0))",
    "x = torch.ones(2); y = x.expand(3, 2); y.zero_(); [x, y]",
    "x = torch.ones(2, dtype=torch.bool); x.zero_()",
    "x = torch.ones((), dtype=torch.float64); x.fill_(1 / 3)",
    "x = torch.ones(0); x.fill_(1)",
    "x = torch.ones(2); torch.fill_(x, 4)",
    "x = torch.ones(2); torch.zero_(x)",
]

RANGES = [
    "torch.arange(5)", "torch.arange(5.0)", "torch.arange(0, 1, 0.25)", "torch.arange(5, 0, -2)",
    "torch.arange(0, 5, -1)", "torch.arange(3, 3)", "torch.arange(0, 10, 0)", "torch.arange(0, 10, 3)",
    "torch.arange(0, 10, 3.0)", "torch.arange(1, 2.5, 0.1)", "torch.arange(-1, 1, 0.1)",
    "torch.arange(0.5, 3, dtype=torch.int64)", "torch.arange(0, 1, 0.3, dtype=torch.int32)",
    "torch.arange(10, -10, -1.5)", "torch.arange(-3, 7, 2, dtype=torch.int8)", "torch.arange(250, 260, dtype=torch.uint8)",
    "torch.arange(0, 10, 3, dtype=torch.int16)", "torch.arange(5, dtype=torch.bool)",
    "torch.arange(5, dtype=torch.float8_e4m3fn)", "torch.arange(0, float('inf'))", "torch.arange(0, float('nan'))",
    "torch.arange(float('-inf'), 0)", "torch.arange(0, 1, float('inf'))", "torch.arange(2**62)",
    "torch.arange(0, 1e300, 1e-300)", "torch.arange(-2**63, 2**63 - 1, 2**62)", "torch.arange(2**63 - 3, 2**63 - 1)",
    "torch.arange(0, 1, 0.1, device='meta')", "torch.arange(0, 5, -1, device='meta')", "torch.arange(4, requires_grad=True)",
    "torch.arange(4.0, requires_grad=True)", "torch.arange(True)", "torch.arange(torch.tensor(3))",
    "torch.arange(0, torch.tensor(2.5), 0.5)", "torch.arange('a')", "torch.arange(3, layout=torch.sparse_coo)",
    "torch.set_default_dtype(torch.float64); torch.arange(0, 1, 0.1)",
    "torch.set_default_dtype(torch.float64); torch.arange(3)",
    "torch.ops.aten.arange.start(1, 4)", "torch.ops.aten.arange.start_step(1, 4, 2)",
    "torch.ops.aten.arange.default(3, dtype=torch.float64)",
    "torch.linspace(0, 1, 5)", "torch.linspace(0, 1, 1)", "torch.linspace(0, 1, 0)", "torch.linspace(0, 1, -1)",
    "torch.linspace(0, 10, 4, dtype=torch.int64)", "torch.linspace(-7, 7, 5, dtype=torch.int8)",
    "torch.linspace(0, 255, 7, dtype=torch.uint8)", "torch.linspace(0.5, 9.9, 6, dtype=torch.int32)",
    "torch.linspace(0, 1, 3, dtype=torch.bool)", "torch.linspace(0, 1, 3, dtype=torch.bool, device='meta')",
    "torch.linspace(0, 1, 3, dtype=torch.uint32)", "torch.linspace(0, float('nan'), 3)",
    "torch.linspace(0, 1, 4, device='meta')", "torch.linspace(3, -2, 11, requires_grad=True)",
    "torch.linspace(1e-8, 1e8, 9)", "torch.linspace(-1, 1, 2)",
    "torch.set_default_dtype(torch.float64); torch.linspace(0, 1, 7)",
    "torch.linspace(0.1, 0.9, 3, dtype=torch.int64)",
]
for d in ("float32", "float64", "float16", "bfloat16"):
    RANGES += [f"torch.arange(-2.5, 3.1, 0.3, dtype=torch.{d})", f"torch.arange(0, 3000, 7, dtype=torch.{d})",
               f"torch.arange(0.1, 1.7, 0.1, dtype=torch.{d})", f"torch.linspace(0, 1, 11, dtype=torch.{d})",
               f"torch.linspace(-3.3, 7.7, 100, dtype=torch.{d})", f"torch.linspace(0.1, 1000, 37, dtype=torch.{d})",
               f"torch.linspace(5, -5, 2, dtype=torch.{d})", f"torch.linspace(1.1, 1.1, 4, dtype=torch.{d})",
               f"torch.linspace(0.1, 0.2, 1, dtype=torch.{d})", f"torch.linspace(-1e4, 1e4, 1001, dtype=torch.{d})"]
for d in ("uint8", "int8", "int16", "int32", "int64"):
    RANGES += [f"torch.arange(0, 100, 7, dtype=torch.{d})", f"torch.linspace(0, 100, 13, dtype=torch.{d})"]

WINDOWS = [
    "torch.hann_window(1)", "torch.hann_window(1, periodic=False)", "torch.hann_window(0)", "torch.hann_window(4)",
    "torch.hann_window(4, periodic=False)", "torch.hann_window(-1)", "torch.hann_window(3, dtype=torch.int64)",
    "torch.hann_window(5, device='meta')", "torch.hann_window(-1, device='meta')", "torch.hann_window(3, requires_grad=True)",
    "torch.kaiser_window(1)", "torch.kaiser_window(1, periodic=False)", "torch.kaiser_window(0)", "torch.kaiser_window(-1)",
    "torch.kaiser_window(3, dtype=torch.int64)", "torch.kaiser_window(6, device='meta')",
    "torch.kaiser_window(7, False)", "torch.kaiser_window(8, True, 5.0)", "torch.kaiser_window(9, False, 0.5)",
    "torch.kaiser_window(9, False, 20)", "torch.kaiser_window(10, True, 30.0)",
    "torch.set_default_dtype(torch.float64); torch.hann_window(5)",
    "torch.set_default_dtype(torch.float64); torch.kaiser_window(5)",
    "torch.ops.aten.hann_window.default(6)", "torch.ops.aten.kaiser_window.periodic(6, False)",
]
for d in ("float32", "float64", "float16", "bfloat16"):
    WINDOWS += [f"torch.hann_window(64, dtype=torch.{d})", f"torch.hann_window(33, periodic=False, dtype=torch.{d})",
                f"torch.kaiser_window(64, dtype=torch.{d})", f"torch.kaiser_window(33, False, 8.6, dtype=torch.{d})",
                f"torch.kaiser_window(17, True, 2.5, dtype=torch.{d})"]

CASES = FACTORIES + LIKE + FILL + RANGES + WINDOWS

ENCODE = r'''
import math
def _f(v):
    if isinstance(v, float):
        return v.hex()
    if isinstance(v, complex):
        return repr(v)
    if isinstance(v, list):
        return [_f(x) for x in v]
    return v
def encode(value):
    if hasattr(value, "tolist") and hasattr(value, "dtype"):
        out = {"dtype": str(value.dtype), "shape": list(value.shape), "stride": list(value.stride()),
               "device": value.device.type, "grad": bool(value.requires_grad)}
        if value.device.type != "meta":
            out["values"] = _f(value.tolist())
        return out
    if isinstance(value, (list, tuple)):
        return [encode(v) for v in value]
    return _f(value)
def run_case(code):
    scope = {"torch": torch}
    try:
        *stmts, last = code.split("; ")
        if stmts:
            exec("; ".join(stmts), scope)
        return encode(eval(last, scope))
    except Exception as e:
        return {"error": type(e).__name__, "msg": str(e).split("\n")[0]}
    finally:
        torch.set_default_dtype(torch.float32)
'''


def write_fixture(cases, name):
    """Runs the cases under this interpreter's torch and writes tests/module/fixtures/<name>."""
    import torch
    scope = {"torch": torch}
    exec(ENCODE, scope)
    out = {case: scope["run_case"](case) for case in cases}
    path = os.path.join(os.path.dirname(__file__), "..", "tests", "module", "fixtures", name)
    with open(path, "w") as f:
        json.dump(out, f, indent=0)
        f.write("\n")
    print(f"wrote {len(out)} cases to {os.path.normpath(path)}")


def main():
    write_fixture(CASES, "factories_upstream.json")


if __name__ == "__main__":
    sys.exit(main())
