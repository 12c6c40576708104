"""Records what upstream torch answers for arithmetic and comparisons.

Run with the oracle interpreter (upstream torch 2.13.0):
    build/oracle/bin/python tools/gen_arith_fixture.py
Writes tests/module/fixtures/arith_upstream.json. Each case is an expression
over a few helpers that the tests define again for this module:
    T(data, dtype=None)     a CPU tensor from nested Python data
    op(key, *args, **kw)    the aten operator of that key
    ip(key, recv, *args)    an in-place operator: [result is recv, recv]
and, for the torch-level cases, the torch package itself with tensors a, b,
i (int64), h (float16) and u (uint8) in scope. Results are recorded as
{"dtype", "shape", "values"} or {"error", "msg"}.
"""
import json
import math
import os

import torch

OPS = [
    # addition and promotion
    "op('aten.add.Tensor', T([1.0, 2.0]), T([0.5, 0.25]))",
    "op('aten.add.Tensor', T([1.0, 2.0]), T([0.5, 0.25], 'float64'))",
    "op('aten.add.Tensor', T([1, 2], 'int32'), T([1.5], 'float16'))",
    "op('aten.add.Tensor', T([[1.0], [2.0], [3.0]]), T([10.0, 20.0]), alpha=2)",
    "op('aten.add.Tensor', T([1, 2]), T([3, 4]), alpha=3)",
    "op('aten.add.Tensor', T([2**63 - 1]), T([1]))",
    "op('aten.add.Tensor', T([1.0, 2.0, 3.0], 'bfloat16'), T([0.001, 0.002, 0.003], 'bfloat16'))",
    "op('aten.add.Tensor', T([1.0, 2.0, 3.0], 'bfloat16'), T([0.001, 0.002, 0.003], 'bfloat16'), alpha=3)",
    "op('aten.add.Tensor', T([1.0, 2.0, 3.0], 'float16'), T([0.001, 0.002, 0.003], 'float16'), alpha=3)",
    "op('aten.add.Tensor', T([[1.0], [2.0], [3.0]], 'bfloat16'), T([[0.5, 0.25, 0.125, 1.0]], 'bfloat16'))",
    "op('aten.add.Tensor', T([True, False]), T([3]))",
    "op('aten.add.Tensor', T([1, 2, 3], 'uint8'), T([-1], 'int8'))",
    "op('aten.add.Tensor', T([[1.0, 2.0]]), T([1.0, 2.0, 3.0]))",
    # subtraction, multiplication, division between tensors
    "op('aten.sub.Tensor', T([5, 7]), T([2, 10]))",
    "op('aten.sub.Tensor', T([1.5, 2.5]), T([1, 1]), alpha=2)",
    "op('aten.mul.Tensor', T([True, False, True]), T([True, True, False]))",
    "op('aten.mul.Tensor', T([True, False]), T([3, 4]))",
    "op('aten.mul.Tensor', T([2**62, 3]), T([4, 5]))",
    "op('aten.mul.Tensor', T([1.5, 2.0], 'float16'), T([3.0, 0.1], 'float16'))",
    "op('aten.multiply.Tensor', T([1.0, 2.0]), T([[2.0], [3.0]]))",
    "op('aten.div.Tensor', T([1, 2, 3]), T([2, 2, 2]))",
    "op('aten.div.Tensor', T([1, 2], 'int32'), T([0, 0], 'int32'))",
    "op('aten.div.Tensor', T([1.0, -1.0, 0.0]), T([0.0, 0.0, 0.0]))",
    "op('aten.div.Tensor', T([1.0, 2.0], 'bfloat16'), T([3.0, 7.0], 'bfloat16'))",
    "op('aten.div.Tensor', T([7, -7]), T([0.5], 'float64'))",
    # with a scalar
    "op('aten.add.Scalar', T([1, 2]), 2)",
    "op('aten.add.Scalar', T([1, 2]), 2.5)",
    "op('aten.add.Scalar', T([1, 2, 255], 'uint8'), -1)",
    "op('aten.add.Scalar', T([1.0, 2.0], 'float16'), 2.5)",
    "op('aten.add.Scalar', T([0.1, 0.2]), 0.1, 3)",
    "op('aten.add.Scalar', T([1, 2]), 3, 2.5)",
    "op('aten.add.Scalar', T([1, 2], 'int8'), 200)",
    "op('aten.sub.Scalar', T([1.0, 2.0]), 1)",
    "op('aten.mul.Scalar', T([1, 2]), 2.5)",
    "op('aten.mul.Scalar', T([1.0, 3.0], 'bfloat16'), 0.1)",
    "op('aten.mul.Scalar', T([True, False]), 3)",
    "op('aten.multiply.Scalar', T([1, 2], 'int16'), 3)",
    "op('aten.div.Scalar', T([1, 2], 'int32'), 2)",
    "op('aten.div.Scalar', T([1.0, 2.0]), 3)",
    "op('aten.div.Scalar', T([1.0, 2.0, 5.0], 'float16'), 3)",
    "op('aten.div.Scalar', T([1.0, 0.0, -2.0], 'float16'), 0)",
    "op('aten.div.Scalar', T([1.0, 0.0, -2.0]), 0)",
    "op('aten.div.Scalar', T([1, 0]), 0)",
    "op('aten.div.Scalar', T([True, False]), 3)",
    "op('aten.rsub.Scalar', T([1, 2]), 10, 2.5)",
    "op('aten.rsub.Scalar', T([1.0, 2.0]), 0.5)",
    "op('aten.rsub.Scalar', T([1.0, 2.0], 'float16'), 1, 2)",
    # in place
    "ip('aten.add_.Scalar', T([1, 2]), 1)",
    "ip('aten.add_.Scalar', T([1, 2]), 1.5)",
    "ip('aten.div_.Scalar', T([1, 2]), 2)",
    "ip('aten.mul_.Scalar', T([1.0, 2.0, 3.0], 'float16'), 0.1)",
    "ip('aten.div_.Scalar', T([1.0, 2.0, 3.0], 'float16'), 3)",
    "ip('aten.sub_.Scalar', T([1.5, 2.5]), 1, 2)",
    "ip('aten.add_.Scalar', T([250, 3], 'uint8'), 10)",
    "ip('aten.add_.Tensor', T([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]), T([10.0, 20.0, 30.0]))",
    "ip('aten.add_.Tensor', T([1.0, 2.0, 3.0]), T([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]))",
    "ip('aten.add_.Tensor', T([1.0, 2.0]), T([0.1, 0.2], 'float64'))",
    "ip('aten.add_.Tensor', T([1, 2]), T([0.5, 0.5]))",
    "ip('aten.add_.Tensor', T([True, False]), T([1, 1]))",
    "ip('aten.mul_.Tensor', T([True, False, True]), T([True, True, False]))",
    "ip('aten.sub_.Tensor', T([1.0, 2.0]), T([1.0, 1.0]), alpha=2)",
    "ip('aten.sub_.Tensor', T([1.0, 2.0], 'bfloat16'), T([0.3, 0.7], 'bfloat16'), alpha=2)",
    "ip('aten.sub_.Tensor', T([5, 6]), T([True, False]))",
    "ip('aten.mul_.Tensor', T([2, 3], 'int32'), T([4]))",
    "ip('aten.div_.Tensor', T([1, 2], 'int32'), T([1, 2], 'int32'))",
    "ip('aten.div_.Tensor', T([True]), T([1.0]))",
    "ip('aten.div_.Tensor', T([1.0, 2.0], 'float16'), T([3.0, 0.1]))",
    "ip('aten.div_.Tensor', T([[1.0, 2.0], [3.0, 4.0]]), T([2.0, 4.0]))",
    "ip('aten.add_.Tensor', T([0.0, 0.0, 0.0]).expand(2, 3), T([1.0]))",
    "ip('aten.mul_.Scalar', T([1.0, 2.0]).expand(3, 2), 2)",
    "ip('aten.div_.Tensor', T([1.0, 1.0, 1.0, 7.0], 'float16'), T([3.0001, 3.003, 0.1, 0.3]))",
    "ip('aten.div_.Tensor', T([1, 2], 'uint8'), T([3.0], 'float16'))",
    "ip('aten.add_.Tensor', T([0.1, 1.0]), T([1e-9, 0.30000001], 'float64'))",
    "ip('aten.mul_.Tensor', T([0.1, 3.0], 'bfloat16'), T([1.001, 0.3]))",
    "ip('aten.mul_.Tensor', T([0.1, 2.0], 'float16'), T([-70000, 3], 'int32'))",
    "ip('aten.sub_.Tensor', T([True, False]), T([1, 1]))",
    # zero-dimensional operands count by category only
    "op('aten.add.Tensor', T([1, 2], 'uint8'), T(300))",
    "op('aten.add.Tensor', T([1.0, 2.0], 'float16'), T(0.1, 'float64'))",
    "op('aten.add.Tensor', T(0.1, 'float64'), T([1.0, 2.0], 'bfloat16'), alpha=2)",
    "op('aten.mul.Tensor', T([1, 2], 'int32'), T(2.5, 'float64'))",
    "op('aten.mul.Tensor', T([True, False]), T(2))",
    "op('aten.mul.Tensor', T(2.5), T(3, 'int16'))",
    "op('aten.sub.Tensor', T([1, 2], 'int8'), T(True))",
    "op('aten.div.Tensor', T([1.0, 2.0], 'bfloat16'), T(3.0, 'float64'))",
    "op('aten.div.Tensor', T([1, 2], 'int16'), T(3, 'int64'))",
    "op('aten.eq.Tensor', T([1.0, 2.0], 'float16'), T(1.0001))",
    "op('aten.eq.Tensor', T([1], 'int8'), T(300))",
    "op('aten.lt.Tensor', T(1.5), T([1, 2]))",
    "ip('aten.add_.Tensor', T([1.0], 'float16'), T(0.1, 'float64'))",
    "ip('aten.mul_.Tensor', T([3, 4], 'uint8'), T(300))",
    "ip('aten.div_.Tensor', T([1.0], 'float16'), T(3.0001, 'float64'))",
    "ip('aten.div_.Tensor', T([1], 'uint8'), T(2.0, 'float64'))",
    # alpha
    "op('aten.add.Tensor', T([1, 2]), T([3, 4]), alpha=2.5)",
    "op('aten.add.Tensor', T([1, 2]), T([3, 4]), alpha=2.0)",
    "op('aten.add.Tensor', T([1.0, 2.0]), T([3, 4]), alpha=2.5)",
    "op('aten.add.Tensor', T([1.0, 2.0]), T([3.0, 4.0]), alpha=True)",
    "op('aten.add.Tensor', T([True, False]), T([True, True]), alpha=1.5)",
    "op('aten.sub.Tensor', T([1, 2], 'int32'), T([3, 4], 'int32'), alpha=0.5)",
    "op('aten.sub.Scalar', T([1, 2]), 1, alpha=True)",
    "op('aten.add.Scalar', T([1, 2]), 1.5, 2.5)",
    "op('aten.rsub.Scalar', T([1, 2], 'uint8'), 10, 2.0)",
    "ip('aten.add_.Scalar', T([1, 2]), 1, alpha=2.5)",
    "ip('aten.add_.Scalar', T([1, 2]), 1.5, alpha=2.5)",
    "ip('aten.sub_.Tensor', T([1, 2]), T([1, 1]), alpha=2.5)",
    "ip('aten.add_.Tensor', T([1.0, 2.0]), T([1, 1]), alpha=True)",
    # bool scalars in a subtraction
    "op('aten.sub.Scalar', T([1, 2]), True)",
    "op('aten.rsub.Scalar', T([1.0, 2.0]), False)",
    "ip('aten.sub_.Scalar', T([1, 2]), True)",
    "op('aten.add.Scalar', T([1, 2]), True)",
    # comparisons
    "op('aten.eq.Scalar', T([1.0, 2.0], 'float16'), 1.0001)",
    "op('aten.eq.Scalar', T([256.0, 2.0], 'bfloat16'), 257)",
    "op('aten.eq.Scalar', T([2**53 + 1]), float(2**53))",
    "op('aten.eq.Scalar', T([16777217], 'int32'), 16777216.5)",
    "op('aten.gt.Scalar', T([True, False]), 0.5)",
    "op('aten.eq.Scalar', T([True, False]), 2)",
    "op('aten.eq.Scalar', T([1], 'int32'), 2**32 + 1)",
    "op('aten.lt.Scalar', T([1.0, 2.0], 'float16'), 1e6)",
    "op('aten.eq.Scalar', T([255, 1], 'uint8'), -1)",
    "op('aten.eq.Scalar', T([255], 'uint8'), 511)",
    "op('aten.eq.Scalar', T([44], 'int8'), 300)",
    "op('aten.eq.Scalar', T([0.1]), 0.1)",
    "op('aten.ne.Scalar', T([0.1]), 0.1)",
    "op('aten.gt.Scalar', T([2, 3]), 2.5)",
    "op('aten.eq.Scalar', T([True, False]), True)",
    "op('aten.lt.Scalar', T([1.0, float('nan'), 3.0]), 2)",
    "op('aten.ne.Scalar', T([float('nan')]), 1.0)",
    "op('aten.ge.Scalar', T([1, 2], 'int32'), 2)",
    "op('aten.le.Scalar', T([1.5, 2.5], 'float16'), 2.5)",
    "op('aten.greater.Scalar', T([1, 5]), 3)",
    "op('aten.ge.Tensor', T([1], 'int32'), T([1.0], 'float64'))",
    "op('aten.lt.Tensor', T([[1], [2], [3]]), T([1.5, 2.5, 0.5, 3.5]))",
    "op('aten.eq.Tensor', T([1.0, float('nan')]), T([1.0, float('nan')]))",
    "op('aten.ne.Tensor', T([1.0, float('nan')]), T([1.0, float('nan')]))",
    "op('aten.le.Tensor', T([16777217], 'int32'), T([16777216.0], 'float16'))",
    "op('aten.gt.Tensor', T([True, False]), T([0, 0]))",
    "op('aten.greater.Tensor', T([1.0, 2.0]), T([2.0, 1.0]))",
    "op('aten.eq.Tensor', T([1.0, 2.0]), T([1.0, 2.0, 3.0]))",
    "op('aten.equal.default', T([1.0, 2.0]), T([[1.0, 2.0]]))",
    "op('aten.equal.default', T([1, 2]), T([1.0, 2.0]))",
    "op('aten.equal.default', T([1.0, float('nan')]), T([1.0, float('nan')]))",
    "op('aten.equal.default', T([]), T([], 'int32'))",
    "op('aten.equal.default', T([1, 2]), T([1, 3]))",
    "op('aten.allclose.default', T([1.0]), T([1.0], 'float64'))",
    "op('aten.allclose.default', T([float('nan')]), T([float('nan')]))",
    "op('aten.allclose.default', T([float('nan')]), T([float('nan')]), equal_nan=True)",
    "op('aten.allclose.default', T([float('inf')]), T([float('inf')]))",
    "op('aten.allclose.default', T([float('inf')]), T([float('-inf')]))",
    "op('aten.allclose.default', T([float('inf')]), T([1e308]))",
    "op('aten.allclose.default', T([0.0], 'float64'), T([1e-8], 'float64'))",
    "op('aten.allclose.default', T([1e-8 + 1e-7], 'float64'), T([0.0], 'float64'))",
    "op('aten.allclose.default', T([1.0, 2.0]), T([[1.0, 2.0], [1.0, 2.00001]]))",
    "op('aten.allclose.default', T([1.0, 2.0]), T([1.0, 2.0, 3.0]))",
    "op('aten.allclose.default', T([1.0, 1.1]), T([1.0, 1.0]), 0.2)",
]

# Through the torch package: operators, methods and torch.* functions.
TORCH = [
    "a + b", "a - b", "a * b", "a / b", "2 * a", "a * 2", "1 - a", "a / 3", "3 / a", "a + 1.5", "i + 1",
    "i * 2.5", "i / 2", "i / i", "i + a", "h + 1", "h * 0.1", "h / 3", "u + 1", "u - 300", "a + h", "i + u",
    "torch.add(a, b)", "torch.add(a, b, alpha=2)", "torch.sub(a, b, alpha=0.5)", "torch.mul(i, 3)",
    "torch.div(a, b)", "torch.rsub(a, 2)", "a.add(b)", "a.mul(2)", "a.sub(b, alpha=3)", "a.div(b)",
    "a == b", "a != b", "a < b", "a <= b", "a > 2", "a >= 2.5", "i == 2", "u == -1", "torch.eq(a, b)",
    "torch.gt(a, 1)", "a.lt(b)", "torch.equal(a, a)", "torch.equal(a, b)", "torch.allclose(a, a + 1e-9)",
    "a.allclose(b)",
    "torch.tensor([0.1]) == 0.1", "torch.tensor([0.1]) != 0.1", "h == 1.0001", "h <= 1.0001",
    "torch.tensor([44], dtype=torch.int8) == 300", "u > -1", "i == 2.5", "torch.add(i, 1, alpha=2.5)",
    "torch.add(i, i, alpha=2.0)", "a.add(b, alpha=True)", "i - True",
    "h * torch.tensor(0.5)", "u + torch.tensor(300)", "i * torch.tensor(2.5, dtype=torch.float64)",
    "h == torch.tensor(1.0001)",
    "torch.tensor([True, False]) + torch.tensor([True, True])",
    "torch.tensor([True, False]) - torch.tensor([True, True])",
    "torch.tensor([True, False]) * torch.tensor([True, True])",
]
INPLACE = [
    "x = a.clone(); y = x.add_(b); [y is x, x]",
    "x = a.clone(); x += b; x",
    "x = a.clone(); x -= 1; x",
    "x = a.clone(); x *= b; x",
    "x = a.clone(); x /= 2; x",
    "x = i.clone(); x += 2; x",
    "x = i.clone(); x /= 2; x",
    "x = i.clone(); x *= 1.5; x",
    "x = a.clone(); x.sub_(b, alpha=2); x",
    "x = torch.zeros(3).expand(2, 3); x.add_(1); x",
    "x = torch.zeros(2, 3); x.t().add_(torch.tensor([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])); x",
    "x = torch.zeros(4); x[1:].add_(1); x",
    "x = i.clone(); x.sub_(torch.tensor([True, False, True])); x",
    "x = i.clone(); x.add_(1, alpha=2.5); x",
    "x = i.clone(); x.sub_(i, alpha=1.5); x",
    "x = h.clone(); x /= torch.tensor([3.0001, 3.003, 0.1]); x",
    "x = u.clone(); x /= h; x",
]

# A sweep over dtypes x scalar kinds x in-place x broadcasting x alpha.
DATA = {
    "bool": [True, False, True],
    "uint8": [0, 1, 44, 200, 255],
    "int8": [-128, -3, 0, 44, 127],
    "int16": [-300, 0, 1, 44, 300],
    "int32": [-70000, 0, 1, 44, 16777217],
    "int64": [-2**40, 0, 1, 44, 2**53 + 1],
    "float16": [0.1, -2.5, 1.0, 2049.0, 1e-3],
    "bfloat16": [0.1, -2.5, 1.0, 257.0, 1e-3],
    "float32": [0.1, -2.5, 1.0, 16777217.0, 1e-3],
    "float64": [0.1, -2.5, 1.0, 1.0001, 1e-3],
}
DTYPES = list(DATA)
CMP_SCALARS = ["True", "False", "0", "1", "-1", "44", "300", "2**32 + 1", "2**53", "0.1", "2.5", "-3.0", "1.0001",
               "2049", "1e10", "float('inf')", "16777216.5"]
ARITH_SCALARS = ["True", "0", "3", "-1", "300", "2.5", "0.1", "-0.5"]
INPLACE_SCALARS = ["True", "3", "-1", "300", "2.5", "0.1"]
ALPHAS = ["2", "2.5", "True", "2.0"]


def t(dtype, n=None):
    data = DATA[dtype] if n is None else DATA[dtype][:n]
    return f"T({data!r}, {dtype!r})"


def sweep_cases():
    cases = []
    for name in ["eq", "lt", "ge"]:
        for dt in DTYPES:
            for s in CMP_SCALARS:
                cases.append(f"op('aten.{name}.Scalar', {t(dt)}, {s})")
    for name in ["add", "sub", "mul", "div"]:
        for dt in DTYPES:
            for s in ARITH_SCALARS:
                cases.append(f"op('aten.{name}.Scalar', {t(dt)}, {s})")
            for s in INPLACE_SCALARS:
                cases.append(f"ip('aten.{name}_.Scalar', {t(dt)}, {s})")
    for name in ["add", "sub", "rsub"]:
        for dt in DTYPES:
            for s in ["3", "0.5"]:
                for a in ALPHAS:
                    cases.append(f"op('aten.{name}.Scalar', {t(dt)}, {s}, alpha={a})")
    for name in ["add_", "sub_"]:
        for dt in DTYPES:
            for s in ["3", "0.5"]:
                for a in ALPHAS:
                    cases.append(f"ip('aten.{name}.Scalar', {t(dt)}, {s}, alpha={a})")
    for name in ["add", "sub", "mul", "div"]:
        for da in DTYPES:
            for db in DTYPES:
                cases.append(f"op('aten.{name}.Tensor', {t(da, 3)}, {t(db, 3)})")
                cases.append(f"ip('aten.{name}_.Tensor', {t(da, 3)}, {t(db, 3)})")
    for name in ["add", "sub"]:
        for da in DTYPES:
            for db in ["int64", "float32", "bool"]:
                for a in ["2.5", "True"]:
                    cases.append(f"op('aten.{name}.Tensor', {t(da, 3)}, {t(db, 3)}, alpha={a})")
                    cases.append(f"ip('aten.{name}_.Tensor', {t(da, 3)}, {t(db, 3)}, alpha={a})")
    for name in ["eq"]:
        for da in DTYPES:
            for db in DTYPES:
                cases.append(f"op('aten.{name}.Tensor', {t(da, 3)}, {t(db, 3)})")
    # broadcasting
    for name in ["add", "sub", "mul", "div", "eq", "gt"]:
        cases.append(f"op('aten.{name}.Tensor', T([[1], [2]], 'int32'), T([0.5, 1.5, 2.5], 'float16'))")
        cases.append(f"op('aten.{name}.Tensor', T([[1.0], [2.0]], 'bfloat16'), T([1, 2, 3], 'uint8'))")
    for name in ["add_", "sub_", "mul_", "div_"]:
        cases.append(f"ip('aten.{name}.Tensor', T([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], 'float16'), T([2, 3, 4]))")
        cases.append(f"ip('aten.{name}.Tensor', T([[1, 2, 3], [4, 5, 6]], 'int32'), T([[2], [3]], 'int16'))")
    return cases


TORCH_SETUP = ("a = torch.tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]); b = torch.tensor([0.5, 2.0, 4.0]); "
               "i = torch.tensor([1, 2, 3]); h = torch.tensor([1.0, 2.0, 3.0], dtype=torch.float16); "
               "u = torch.tensor([0, 1, 255], dtype=torch.uint8)")


def T(data, dtype=None):
    return torch.tensor(data, dtype=getattr(torch, dtype) if dtype else None)


def op(key, *args, **kwargs):
    _, name, overload = key.split(".")
    return getattr(getattr(torch.ops.aten, name), overload)(*args, **kwargs)


def ip(key, recv, *args, **kwargs):
    result = op(key, recv, *args, **kwargs)
    return [result is recv, recv]


def encode(value):
    if isinstance(value, torch.Tensor):
        return {"dtype": str(value.dtype), "shape": list(value.shape), "values": encode(value.tolist())}
    if isinstance(value, (list, tuple)):
        return [encode(v) for v in value]
    if isinstance(value, float) and not math.isfinite(value):
        return repr(value)
    return value


def run(code, scope):
    try:
        if ";" in code:
            *stmts, last = code.split("; ")
            exec("; ".join(stmts), scope)
            code = last
        return encode(eval(code, scope))
    except Exception as e:  # noqa: BLE001 -- the exception is the answer
        return {"error": type(e).__name__, "msg": str(e)}


def main():
    scope = {"T": T, "op": op, "ip": ip, "torch": torch}
    ops = {code: run(code, dict(scope)) for code in OPS}
    torch_scope = {"torch": torch}
    exec(TORCH_SETUP, torch_scope)
    torch_cases = {code: run(code, dict(torch_scope)) for code in TORCH + INPLACE}
    sweep = {code: run(code, dict(scope)) for code in sweep_cases()}
    out = {"setup": TORCH_SETUP, "ops": ops, "torch": torch_cases, "sweep": sweep}
    path = os.path.join(os.path.dirname(__file__), "..", "tests", "module", "fixtures", "arith_upstream.json")
    # The sweep is long: one line per case.
    head = json.dumps({k: v for k, v in out.items() if k != "sweep"}, indent=1)
    lines = ",\n".join("  %s: %s" % (json.dumps(k), json.dumps(v)) for k, v in sweep.items())
    with open(path, "w") as f:
        f.write(head[:-2] + ',\n "sweep": {\n' + lines + "\n }\n}\n")


if __name__ == "__main__":
    main()
