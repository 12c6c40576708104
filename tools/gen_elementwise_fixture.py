"""Records what upstream torch answers for the elementwise operators beyond
plain arithmetic: unary maths, rounding, activations, special functions,
division modes, powers, where, clamp, logical/bitwise operators, maximum and
minimum, and finite differences.

Run with the oracle interpreter (upstream torch 2.13.0):
    build/oracle/bin/python tools/gen_elementwise_fixture.py
Writes tests/module/fixtures/elementwise_samples.json, upstream's own sample
inputs of these operators (the operator database that ships with the wheel)
with upstream's results, and tests/module/fixtures/elementwise_upstream.json:
for each group, each
case (an expression over the helpers below, defined again by the tests for
this module) with its answer, {"dtype", "shape", "values"} or
{"error", "msg"}.
    T(data, dtype=None)     a CPU tensor from nested Python data
    op(key, *args, **kw)    the operator of that key ("aten.x.y" / "prims.x.y")
    ip(key, recv, *args)    an in-place operator: [result is recv, recv]
    F(dtype)                sets the default float dtype (returns None)
"""
import json
import math
import os

import torch

FLOATS = ["float32", "float64", "float16", "bfloat16"]
EDGE = "[0.0, -0.0, 0.5, -1.5, 2.5, 1e-40, 3.0, -7.25, float('inf'), float('-inf'), float('nan')]"

UNARY = []
for name in ["cos", "sin", "tanh", "exp", "log", "sqrt", "erf", "reciprocal"]:
    for dt in FLOATS:
        UNARY.append(f"op('aten.{name}.default', T({EDGE}, '{dt}'))")
    UNARY.append(f"op('aten.{name}.default', T([0, 1, -2, 3]))")
    UNARY.append(f"op('aten.{name}.default', T([True, False]))")
UNARY += [
    "op('aten.cos.default', T([[0.1, 0.2], [0.3, 0.4]], 'float64'))",
    "op('aten.exp.default', T([-100.0, 88.0, 89.0, 1e-8]))",
    "op('aten.log.default', T([0.0, -1.0, 1e-45, 1.0]))",
    "op('aten.sqrt.default', T([-0.0, -1.0, 4.0]))",
    "F('float64'); op('aten.cos.default', T([0, 1]))",
    "F('float16'); op('aten.sqrt.default', T([2, 3]))",
    "op('prims.cos.default', T([0.0, 1.0], 'float64'))",
    "op('prims.reciprocal.default', T([0.0, 3.0, -0.0]))",
    "op('prims.sqrt.default', T([2.0], 'bfloat16'))",
    "op('prims.tanh.default', T([0.5], 'float16'))",
    "op('prims.erf.default', T([0.5]))",
    "op('prims.sin.default', T([1.0]))",
    "op('aten.exp.default', T([], 'float16'))",
    "op('aten.exp.default', T([[1.0], [2.0]]))",
    "ip('aten.exp_.default', T([0.0, 1.0]))",
    "ip('aten.exp_.default', T([1, 2]))",
    "ip('aten.cos_.default', T([True]))",
    "ip('aten.log_.default', T([1.0, 4.0], 'float16'))",
    "ip('aten.sqrt_.default', T([4.0, 2.0], 'bfloat16'))",
    "ip('aten.reciprocal_.default', T([4.0, 0.0]))",
    "ip('aten.tanh_.default', T([4.0, 0.5], 'float64'))",
    "ip('aten.erf_.default', T([0.5]))",
    "ip('aten.sin_.default', T([0.5]))",
    "ip('aten.sqrt_.default', T([4]))",
    "op('aten.cos.default')",
    "op('aten.cos.default', 3)",
]

ROUNDING = [
    "op('aten.abs.default', T([-128, -3, 4], 'int8'))",
    "op('aten.abs.default', T([-5, 0, 7]))",
    "op('aten.abs.default', T([-5, 0, 7], 'int32'))",
    "op('aten.abs.default', T([-5, 0, 7], 'int16'))",
    "op('aten.abs.default', T([5, 0, 255], 'uint8'))",
    "op('aten.abs.default', T([True]))",
    "ip('aten.abs_.default', T([-2, 3]))",
    "ip('aten.abs_.default', T([-2.5, -0.0], 'float16'))",
    "op('aten.neg.default', T([5, 0], 'uint8'))",
    "op('aten.neg.default', T([-128, 5], 'int8'))",
    "op('aten.neg.default', T([-2**63, 5]))",
    "op('aten.neg.default', T([True]))",
    "op('aten.neg.default', T([1], 'uint32'))",
    "op('prims.neg.default', T([1.5]))",
    "ip('aten.neg_.default', T([0.0, 1.5]))",
    "ip('aten.neg_.default', T([3, -4], 'int16'))",
    "ip('aten.neg_.default', T([True]))",
    "ip('aten.neg_.default', T([1], 'uint32'))",
    "op('aten.sign.default', T([True, False]))",
    "op('aten.sign.default', T([-3, 0, 7], 'int8'))",
    "op('aten.sign.default', T([0, 7], 'uint8'))",
    "op('aten.ceil.default', T([True]))",
    "op('aten.floor.default', T([True]))",
    "op('aten.ceil.default', T([-3, 7]))",
    "ip('aten.ceil_.default', T([-3, 7], 'int32'))",
    "ip('aten.floor_.default', T([-3.5, 7.25], 'bfloat16'))",
    "op('aten.round.default', T([0.5, 1.5, 2.5, -0.5, -1.5, -0.4, 2.6]))",
    "op('aten.round.decimals', T([0.25, 0.75], 'float64'), decimals=1)",
    "op('aten.round.decimals', T([15.0, 25.0]), decimals=-1)",
    "op('aten.round.decimals', T([1.2345, -2.5], 'float16'), decimals=2)",
    "op('aten.round.decimals', T([1.2345, -2.5], 'bfloat16'), decimals=1)",
    "op('aten.round.decimals', T([1.2345, 8388609.0, 1e30]), decimals=3)",
    "op('aten.round.decimals', T([1.2345, 8388609.0]), decimals=0)",
    "op('aten.round.decimals', T([123.0]), decimals=-100)",
    "op('aten.round.decimals', T([123.0], 'float64'), decimals=-2**63)",
    "op('aten.round.decimals', T([123.0], 'float64'), decimals=2**63 - 1)",
    "op('aten.round.decimals', T([1, 2]), decimals=0)",
    "op('aten.round.decimals', T([1, 2]), decimals=2)",
    "op('aten.round.decimals', T([True]), decimals=2)",
    "op('aten.round.decimals', T([1.5]))",
    "op('aten.round.default', T([1, 2]))",
    "op('aten.round.default', T([True]))",
    "ip('aten.round_.default', T([2.5, 3.5]))",
    "ip('aten.round_.decimals', T([2.25, 3.35], 'float64'), decimals=1)",
    "ip('aten.round_.default', T([2, 3]))",
    "ip('aten.round_.decimals', T([2, 3]), decimals=1)",
]
for name in ["abs", "neg", "sign", "ceil", "floor", "round"]:
    for dt in FLOATS:
        ROUNDING.append(f"op('aten.{name}.default', T({EDGE} + [8388608.5, 4503599627370497.0, -2.5000001], '{dt}'))")

ACTIVATIONS = [
    "op('aten.relu.default', T([-3, 0, 5]))",
    "op('aten.relu.default', T([-3, 0, 5], 'int8'))",
    "op('aten.relu.default', T([float('nan'), -0.0, -1.0, 2.0]))",
    "op('aten.relu.default', T([True]))",
    "ip('aten.relu_.default', T([-1, 2], 'int32'))",
    "ip('aten.relu_.default', T([-1.5, 2.0], 'bfloat16'))",
    "op('aten.sigmoid.default', T([0]))",
    "ip('aten.sigmoid_.default', T([0]))",
    "ip('aten.sigmoid_.default', T([0.0, 1.0], 'float16'))",
    "op('aten.silu.default', T([1], 'int32'))",
    "op('aten.gelu.default', T([1.0]), approximate='tanh')",
    "op('aten.gelu.default', T([1.0]))",
    "op('aten.gelu.default', T([1.0]), approximate='None')",
    "op('aten.gelu.default', T([1.0]), approximate='TANH')",
    "op('aten.gelu.default', T([1.0]), approximate=None)",
    "op('aten.gelu.default', T([1]), approximate='bad')",
    "op('aten.gelu.default', T([1.0]), 'tanh')",
    "op('aten.softplus.default', T([30.0, 0.0]))",
    "op('aten.softplus.default', T([10.0, 9.0, 10.5]), 2, 20)",
    "op('aten.softplus.default', T([10.0, -3.0], 'float64'), 2, 20)",
    "op('aten.softplus.default', T([1.0, 25.0], 'float16'), 0.5, 10)",
    "op('aten.softplus.default', T([1.0, -25.0], 'bfloat16'))",
    "op('aten.softplus.default', T([1]))",
    "op('aten.leaky_relu.default', T([-100.0, 3.0]))",
    "op('aten.leaky_relu.default', T([-100.0, 3.0, -0.0, float('nan')]), 0)",
    "op('aten.leaky_relu.default', T([-100.0, 3.0]), -2)",
    "op('aten.leaky_relu.default', T([-1.0, 3.0], 'float16'), 0.3)",
    "op('aten.leaky_relu.default', T([-1]))",
    "op('aten.glu.default', T([[1.0, 2.0, 3.0, 4.0, 5.0], [1.0, 2.0, 3.0, 4.0, 5.0]]))",
    "op('aten.glu.default', T([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0], [7.0, 8.0]]), 0)",
    "op('aten.glu.default', T([[1.0, 2.0, -3.0, 4.0]], 'bfloat16'))",
    "op('aten.glu.default', T([[1.0, 2.0]]), 2)",
    "op('aten.glu.default', T(1.0))",
    "op('aten.glu.default', T([1, 2]))",
]
# Upstream's float32 and reduced-precision exact gelu gives NaN at +inf; the
# limit is +inf, which is what this module returns.
for name in ["relu", "silu", "sigmoid", "gelu", "softplus", "leaky_relu"]:
    for dt in FLOATS:
        edge = EDGE.replace("float('inf'), ", "") if name == "gelu" else EDGE
        ACTIVATIONS.append(f"op('aten.{name}.default', T({edge} + [-20.0, 20.5, -0.3, 0.7], '{dt}'))")
for dt in FLOATS:
    ACTIVATIONS.append(f"op('aten.gelu.default', T({EDGE} + [-3.0, 0.7], '{dt}'), approximate='tanh')")
    ACTIVATIONS.append(f"op('aten.glu.default', T([[0.5, -1.0, 2.0, 3.0], [1.0, 2.0, -4.0, 0.1]], '{dt}'), 1)")

SPECIAL = [
    "op('aten.acos.default', T([1, 0, 2]))",
    "op('aten.acos.default', T([-1.0, 0.5, 1.5, float('nan')], 'float64'))",
    "op('aten.log2.default', T(8.0))",
    "op('aten.log2.default', T([8.0, 0.0, -1.0, 0.3], 'float64'))",
    "op('aten.log2.default', T([3, 1024]))",
    "op('aten.expm1.default', T([1e-10, 0.0, -0.0, 1.0, 100.0]))",
    "op('aten.expm1.default', T([1e-10, 1.0], 'float16'))",
    "op('aten.erfinv.default', T([-1.0, -0.5, 0.0, 0.5, 1.0, 1.5, float('nan'), 0.9, -0.999, 0.99999999, -0.0], 'float64'))",
    "op('aten.erfinv.default', T([-0.3, 0.95, 0.999999]))",
    "op('aten.erfinv.default', T([0, 1]))",
    "op('aten.i0.default', T([0.0, 1.0, 10.0, -3.0, 8.0, 8.5, 700.0, 800.0], 'float64'))",
    "op('aten.i0.default', T([0.0, 1.0, 10.0, -3.0, 9.0, 100.0]))",
    "op('aten.i0.default', T([2, 3]))",
    "op('aten.i0.default', T([2.5], 'bfloat16'))",
    "op('aten.sinc.default', T([0.0, 1.0, 0.5, -2.5, 1e-30], 'float64'))",
    "op('aten.sinc.default', T([0.0, 1.0, 0.5, 0.25]))",
    "op('aten.sinc.default', T([0, 1]))",
    "op('aten.sinc.default', T([0.0, 0.5], 'float16'))",
    "op('aten.rsqrt.default', T([0.0, -1.0, 4.0, 2.0]))",
    "op('aten.rsqrt.default', T([4, 2]))",
    "op('prims.rsqrt.default', T([0.0, -0.0, 16.0], 'float64'))",
    "ip('aten.rsqrt_.default', T([4.0, 0.25]))",
    "ip('aten.rsqrt_.default', T([4]))",
    "ip('aten.log2_.default', T([4, 2], 'int32'))",
    "ip('aten.log2_.default', T([4.0, 2.0]))",
    "ip('aten.expm1_.default', T([0.5], 'float64'))",
    "ip('aten.expm1_.default', T([True]))",
]

DIVISION = [
    "op('aten.remainder.Scalar', T([-3, 3]), 2)",
    "op('aten.fmod.Scalar', T([-3, 3]), 2)",
    "op('aten.remainder.Scalar', T([3.0]), -2.0)",
    "op('aten.fmod.Scalar', T([-3.0]), 2.0)",
    "op('aten.remainder.Scalar', T([5, -5]), 0)",
    "op('aten.fmod.Scalar', T([5, -5]), 0)",
    "op('aten.remainder.Scalar', T([5.0, -5.0, 0.0]), 0)",
    "op('aten.fmod.Scalar', T([5.0, -5.0]), 0.0)",
    "op('aten.remainder.Tensor', T([-2**63]), T([-1]))",
    "op('aten.fmod.Tensor', T([-2**63, 7]), T([-1, -1]))",
    "op('aten.div.Tensor_mode', T([-2**63]), T([-1]), rounding_mode='floor')",
    "op('aten.div.Tensor_mode', T([-2**63]), T([-1]), rounding_mode='trunc')",
    "op('aten.floor_divide.default', T([-2**63]), T([-1]))",
    "op('aten.div.Scalar_mode', T([-7]), 2, rounding_mode='floor')",
    "op('aten.div.Scalar_mode', T([-7]), 2, rounding_mode='trunc')",
    "op('aten.div.Scalar_mode', T([-7]), 2, rounding_mode=None)",
    "op('aten.div.Scalar_mode', T([-7]), 2, rounding_mode='round')",
    "op('aten.div.Tensor_mode', T([-7.0]), T([2.0]), rounding_mode='floor')",
    "op('aten.div.Tensor_mode', T([0.0, 5.0, -5.0, 0.0, float('nan'), float('inf')]), T([-5.0, 0.0, 0.0, 0.0, 1.0, 3.0]), rounding_mode='floor')",
    "op('aten.div.Tensor_mode', T([0.0, 5.0, -5.0, -0.5, 7.5, float('inf')]), T([-5.0, 0.0, 2.0, 3.0, -2.0, 3.0]), rounding_mode='trunc')",
    "op('aten.div.Tensor_mode', T([7, -7, 0], 'int8'), T([2, 2, 3], 'int8'), rounding_mode='floor')",
    "op('aten.div.Tensor_mode', T([7, -7], 'int32'), T([0, 2], 'int32'), rounding_mode='trunc')",
    "op('aten.div.Tensor_mode', T([7, -7]), T([2.0, 2.0]), rounding_mode='floor')",
    "op('aten.div.Tensor_mode', T([True]), T([2]), rounding_mode='floor')",
    "op('aten.div.Tensor_mode', T([7.0, -7.1, 100.3], 'float16'), T([2.0, 0.3, 7.7], 'float16'), rounding_mode='floor')",
    "op('aten.div.Tensor_mode', T([7.0, -7.1, 100.3], 'bfloat16'), T([2.0, 0.3, 7.7], 'bfloat16'), rounding_mode='trunc')",
    "op('aten.div.Scalar_mode', T([7.0, -7.1, 100.3], 'float16'), 0.3, rounding_mode='floor')",
    "op('aten.div.Scalar_mode', T([7.0, -7.1, 100.3], 'bfloat16'), 0.3, rounding_mode='trunc')",
    "op('aten.div.Scalar_mode', T([7.5, -7.1]), 0.1, rounding_mode='floor')",
    "op('aten.div.Scalar_mode', T([7, -7]), 2.5, rounding_mode='floor')",
    "op('aten.div.Tensor_mode', T([[1.0], [2.0]]), T([1.0, 2.0, 3.0]), rounding_mode='floor')",
    "op('aten.floor_divide.default', T([7, -7, 0]), T([2, 2, -3]))",
    "op('aten.floor_divide.default', T([7, -7]), 2)",
    "op('aten.floor_divide.default', T([7, -7]), 2.5)",
    "F('float64'); op('aten.floor_divide.default', T([7, -7]), 2.5)",
    "F('float64'); op('aten.remainder.Scalar', T([7, -7]), 2.5)",
    "op('aten.floor_divide.default', T([250], 'uint8'), -1)",
    "op('aten.floor_divide.default', T([True]), True)",
    "op('aten.floor_divide.default', T([True, False]), 2)",
    "op('aten.floor_divide.default', T([True]), T([True]))",
    "op('aten.floor_divide.default', T([True, False]), T([2, 3]))",
    "op('aten.floor_divide.default', T([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]), T([2.0, -2.0, 4.0]))",
    "op('aten.floor_divide.default', T([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]), T([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]))",
    "op('aten.floor_divide.default', T([1.0, 2.0]), T([0.5]))",
    "op('aten.floor_divide.default', T([7, 8]), 0)",
    "op('aten.floor_divide.default', T([7.0, -8.0, 0.0]), 0)",
    "op('aten.floor_divide.default', T([7.3, -8.1], 'float16'), 0.7)",
    "op('aten.floor_divide.Scalar', T([7, -7]), 2)",
    "op('aten.floor_divide.Scalar', T([7, -7]), T(2))",
    "op('aten.remainder.Tensor', T([[1.0], [-2.0]]), T([[3.0, -3.0, 0.5]]))",
    "op('aten.remainder.Tensor', T([5, -5], 'int16'), T([3, 3], 'int8'))",
    "op('aten.remainder.Tensor', T([5, -5]), T([3.5, 3.5], 'float16'))",
    "op('aten.remainder.Tensor', T([True]), T([2]))",
    "op('aten.remainder.Scalar', T([True]), 2)",
    "op('aten.fmod.Tensor', T([5, -5]), T([0, 3]))",
    "op('aten.fmod.Tensor', T([5.5, -5.5, float('inf'), 1.0], 'float64'), T([2.0, 2.0, 2.0, float('inf')], 'float64'))",
    "op('aten.remainder.Tensor', T([5.5, -5.5, float('inf'), 1.0, -1.0], 'float64'), T([2.0, 2.0, 2.0, float('inf'), float('inf')], 'float64'))",
    "op('aten.fmod.Scalar', T([5.7, -5.7], 'float16'), 1.1)",
    "op('aten.remainder.Scalar', T([5.7, -5.7], 'bfloat16'), 1.1)",
    "op('aten.remainder.Scalar', T([5, -5]), 2.5)",
    "op('aten.remainder.Scalar', T([100, -100], 'int8'), 300)",
    "op('aten.remainder.Scalar', T([5]))",
    "op('aten.div.Tensor_mode', T([1.0]), T([2.0]), rounding_mode=1)",
]

POWERS = [
    "op('aten.pow.Tensor_Scalar', T([2, 3]), 2)",
    "op('aten.pow.Tensor_Scalar', T([2, 3]), 0)",
    "op('aten.pow.Tensor_Scalar', T([2, 3]), -1)",
    "op('aten.pow.Tensor_Scalar', T([2, 3], 'uint8'), 256)",
    "op('aten.pow.Tensor_Scalar', T([2, 3], 'uint8'), 255)",
    "op('aten.pow.Tensor_Scalar', T([2, 3], 'int8'), 300)",
    "op('aten.pow.Tensor_Scalar', T([2, 3]), 2.5)",
    "op('aten.pow.Tensor_Scalar', T([2]), 64)",
    "op('aten.pow.Tensor_Scalar', T([2]), 63)",
    "op('aten.pow.Tensor_Scalar', T([-1, 3, 0]), 5000000000)",
    "op('aten.pow.Tensor_Scalar', T([-3, 3, 7], 'int16'), 5)",
    "op('aten.pow.Tensor_Scalar', T([1.1, -0.5, 3.0, float('nan')]), 2)",
    "op('aten.pow.Tensor_Scalar', T([1.1, -0.5, 3.0], 'float16'), 2)",
    "op('aten.pow.Tensor_Scalar', T([1.1, -0.5, 3.0], 'bfloat16'), 3)",
    "op('aten.pow.Tensor_Scalar', T([1.1, 0.5, 3.0]), 0.1)",
    "op('aten.pow.Tensor_Scalar', T([1.1, 0.5, 3.0], 'float16'), 0.1)",
    "op('aten.pow.Tensor_Scalar', T([-8.0, 0.0, -0.0, 4.0], 'float64'), 0.5)",
    "op('aten.pow.Tensor_Scalar', T([-8.0, 0.0, 2.0], 'float64'), -1)",
    "op('aten.pow.Tensor_Scalar', T([0.0, float('nan'), float('inf')]), 0)",
    "op('aten.pow.Tensor_Scalar', T([-2.0, 2.0], 'float64'), 1.5)",
    "op('aten.pow.Tensor_Scalar', T([True]), 2)",
    "op('aten.pow.Tensor_Scalar', T([1.0]))",
    "op('aten.pow.Scalar', 2, T([1.0, 2.0]))",
    "op('aten.pow.Scalar', 2, T([3]))",
    "op('aten.pow.Scalar', 2.5, T([2]))",
    "op('aten.pow.Scalar', 2, T([], 'float32'))",
    "op('aten.pow.Scalar', 0, T([0, 1, -1]))",
    "op('aten.pow.Scalar', -2, T([0.5, 2.0], 'float64'))",
    "op('aten.pow.Scalar', 1.1, T([3.0], 'float16'))",
    "op('aten.pow.Scalar', True, T([True]))",
    "op('aten.pow.Tensor_Tensor', T([2, 3]), T([-1, 0]))",
    "op('aten.pow.Tensor_Tensor', T([1, -1]), T([-3, -3]))",
    "op('aten.pow.Tensor_Tensor', T([0]), T([-1]))",
    "op('aten.pow.Tensor_Tensor', T([[2.0], [3.0]]), T([[1.0, 2.0, 0.5]]))",
    "op('aten.pow.Tensor_Tensor', T([2.0, 3.0]), T([1.0, 2.0, 3.0]))",
    "op('aten.pow.Tensor_Tensor', T([2, 3], 'int32'), T([2.0, 0.5], 'float16'))",
    "op('aten.pow.Tensor_Tensor', T([2, 3], 'int8'), T([7, 3], 'int8'))",
    "op('aten.pow.Tensor_Tensor', T([True]), T([True]))",
    "op('aten.pow.Tensor_Tensor', T([0.0, -2.0]), T([0.0, 0.5]))",
]

WHERE = [
    "op('aten.where.self', T([0, 2, 255], 'uint8'), T([1, 2, 3]), T([7, 8, 9]))",
    "op('aten.where.self', T([1.0]), T([1]), T([2]))",
    "op('aten.where.self', T([1]), T([1]), T([2]))",
    "op('aten.where.self', T([[True], [False], [True]]), T([1.0, 2.0, 3.0, 4.0]), T([0.5]))",
    "op('aten.where.self', T([True, False]), T([1, 2], 'int32'), T([0.5, 1.5], 'float16'))",
    "op('aten.where.self', T([True, False]), T([True, True]), T([False, False]))",
    "op('aten.where.self', T([True, False]), T([1, 2]), T([1, 2, 3]))",
    "op('aten.where.ScalarSelf', T([True, False]), 2, T([True, False]))",
    "op('aten.where.ScalarSelf', T([True, False]), True, T([False, False]))",
    "op('aten.where.ScalarSelf', T([True, False]), 2.5, T([1, 2], 'int32'))",
    "op('aten.where.ScalarSelf', T([True, False]), T(2.5), T([1, 2], 'int32'))",
    "op('aten.where.ScalarOther', T([True, False]), T([1, 2], 'int32'), 1.5)",
    "F('float64'); op('aten.where.ScalarOther', T([True, False]), T([1, 2], 'int32'), 1.5)",
    "op('aten.where.ScalarOther', T([True, False]), T([1, 2], 'uint8'), 300)",
    "op('aten.where.ScalarOther', T([True, False]), T([1, 2], 'uint8'), -1)",
    "op('aten.where.ScalarOther', T([True, False]), T([1, 2], 'uint8'), T(3))",
    "op('aten.where.ScalarOther', T([True, False]), T([1.0, 2.0], 'float16'), 1e10)",
    "op('aten.where.Scalar', T([True, False]), 1.5, 2)",
    "F('float64'); op('aten.where.Scalar', T([True, False]), 1.5, 2)",
    "op('aten.where.Scalar', T([True, False]), True, False)",
    "op('aten.where.Scalar', T([True, False]), 3, True)",
    "op('aten.where.Scalar', T([[1], [0]], 'uint8'), 3, 4)",
    "op('aten.where.default', T([[0, 1], [2, 0]]))",
    "op('aten.where.default', T(5))",
    "op('aten.where.default', T(0))",
    "op('aten.where.default', T([[]]))",
    "op('aten.where.default', T([0.0, float('nan'), -0.0, 1.0]))",
    "op('aten.where.default', T([[[True, False], [False, True]]]))",
]

CLAMP = [
    "op('aten.clamp.default', T([-5, 3, 9], 'int32'), 0, 5)",
    "op('aten.clamp.default', T([-5, 3, 9], 'int32'), 0.5)",
    "op('aten.clamp.default', T([-5.0, 3.0, 9.0]), 5, 1)",
    "op('aten.clamp.default', T([-5.0, float('nan'), 9.0]), 0.0, 1.0)",
    "op('aten.clamp.default', T([-5.0, 0.5, 9.0]), float('nan'))",
    "op('aten.clamp.default', T([-5.0, 0.5, 9.0]), None, float('nan'))",
    "op('aten.clamp.default', T([True, False]), 0, 1)",
    "op('aten.clamp.default', T([True, False]), True, False)",
    "op('aten.clamp.default', T([True, False]), 0.5)",
    "op('aten.clamp.default', T([1.0]))",
    "op('aten.clip.default', T([1.0]))",
    "op('aten.clip.default', T([-1.0, 2.0], 'float16'), -0.5, 0.7)",
    "op('aten.clamp.default', T([-1.5, 2.5], 'bfloat16'), max=0.3)",
    "op('aten.clamp.default', T([-1, 200], 'uint8'), 3, 100)",
    "op('aten.clamp.default', T([-3, 4]), T(0), T(2))",
    "op('aten.clamp_min.default', T([True]), True)",
    "op('aten.clamp_min.default', T([-1.0, 2.0]), 0)",
    "op('aten.clamp_min.default', T([-1, 2]), 0.5)",
    "op('aten.hardtanh.default', T([-2.0, 0.5, 3.0]))",
    "op('aten.hardtanh.default', T([-2, 0, 3], 'int32'))",
    "op('aten.hardtanh.default', T([-2, 0, 3]), -1, 2)",
    "op('aten.hardtanh.default', T([-2.0, 0.5, 3.0], 'float16'), -0.1, 0.2)",
    "op('aten.hardtanh.default', T([True]), True, True)",
    "ip('aten.clamp_.default', T([-1, 5]), 0.5)",
    "ip('aten.clamp_.default', T([-1, 5]), 1)",
    "ip('aten.clamp_.default', T([True]), 0)",
    "ip('aten.clamp_.default', T([True]), 0.5)",
    "ip('aten.clamp_.default', T([-1.0, 5.0], 'float16'), 0.1, 2)",
    "ip('aten.clamp_.default', T([1.0]))",
    "ip('aten.clamp_min_.default', T([-1, 5], 'int32'), 0.5)",
    "ip('aten.clamp_min_.default', T([-1, 5], 'int32'), 2)",
    "ip('aten.clamp_min_.default', T([True]), True)",
    "ip('aten.clamp_min_.default', T([True]), 1)",
    "ip('aten.clamp_min_.default', T([True]), 1.5)",
]

BITWISE = [
    "op('aten.bitwise_and.Tensor', T([-1, 6], 'int32'), T([5, 3], 'int32'))",
    "op('aten.bitwise_or.Tensor', T([-1, 6], 'int32'), T([5, 3], 'int32'))",
    "op('aten.bitwise_xor.Tensor', T([-1, 6], 'int32'), T([5, 3], 'int32'))",
    "op('aten.bitwise_and.Tensor', T([-2**63, 5], 'int64'), T([-1, 3], 'int8'))",
    "op('aten.bitwise_xor.Tensor', T([-2**63]), T([-1]))",
    "op('aten.bitwise_or.Tensor', T([[1], [2], [4]]), T([8, 16, 32, 64]))",
    "op('aten.bitwise_and.Tensor', T([[]], 'int16'), T([1], 'int16'))",
    "op('aten.bitwise_and.Tensor', T([1.0]), T([1]))",
    "op('aten.bitwise_and.Tensor', T([True, False]), T([True, True]))",
    "op('aten.bitwise_or.Tensor', T([True, False]), T([False, False]))",
    "op('aten.bitwise_xor.Tensor', T([True, False]), T([True, True]))",
    "op('aten.bitwise_and.Tensor', T([True, False]), T([3, 2], 'int32'))",
    "op('aten.bitwise_or.Tensor', T([200, 7], 'uint8'), T([-1, 8], 'int8'))",
    "op('aten.bitwise_xor.Scalar', T([255, 1], 'uint8'), 1)",
    "op('aten.bitwise_or.Scalar', T([False]), 2)",
    "op('aten.bitwise_and.Scalar', T([True, False]), True)",
    "op('aten.bitwise_and.Scalar', T([-1, 12]), 10)",
    "op('aten.bitwise_or.Scalar', T([1, 2], 'int8'), -128)",
    "op('aten.bitwise_and.Scalar', T([1.0]), 1)",
    "op('aten.bitwise_and.Scalar', T([1, 2]), 1.5)",
    "op('aten.bitwise_not.default', T([0, -128], 'int8'))",
    "op('aten.bitwise_not.default', T([0, 200], 'uint8'))",
    "op('aten.bitwise_not.default', T([True, False]))",
    "op('aten.bitwise_not.default', T([0, -2**63, 2**63 - 1]))",
    "op('aten.bitwise_not.default', T([1.0]))",
    "op('aten.logical_and.default', T([0.0, float('nan'), 2.0]), T([1, 1, 0]))",
    "op('aten.logical_and.default', T([[1], [0]]), T([1, 2, 0], 'uint8'))",
    "op('aten.logical_not.default', T([0.0, float('nan'), -0.0]))",
    "op('aten.logical_not.default', T([0, 3], 'int16'))",
    "op('aten.logical_not.default', T([True, False]))",
]

EXTREMUM = [
    "op('aten.max.other', T([1.0, float('nan'), 3.0]), T([float('nan'), 2.0, 1.0]))",
    "op('aten.min.other', T([1.0, float('nan'), 3.0]), T([float('nan'), 2.0, 1.0]))",
    "op('aten.maximum.default', T([1, 5], 'int32'), T([3, 2]))",
    "op('aten.maximum.default', T([True, False, False]), T([False, True, False]))",
    "op('aten.maximum.default', T([1.0], 'float16'), T([2.0]))",
    "op('aten.maximum.default', T([[1.0], [2.0]]), T([0.0, float('nan'), 5.0]))",
    "op('aten.maximum.default', T([0.0]), T([-0.0]))",
    "op('aten.maximum.default', T([-0.0]), T([0.0]))",
    "op('aten.minimum.default', T([-0.0]), T([0.0]))",
    "op('aten.min.other', T([0.0, 1.0]), T([-0.0, float('inf')], 'float64'))",
    "op('aten.max.other', T([1, 2]), T([1, 2, 3]))",
    "op('aten.max.other', T([-5, 2], 'int8'), T([3, -7], 'uint8'))",
    "op('aten.min.other', T([1.5, float('nan')], 'bfloat16'), T([float('nan'), 0.5], 'bfloat16'))",
]

DIFF = [
    "op('aten.diff.default', T([1, 4, 9, 16]))",
    "op('aten.diff.default', T([1, 4, 9, 16]), 2)",
    "op('aten.diff.default', T([1, 4, 9, 16]), 3)",
    "op('aten.diff.default', T([1, 4, 9, 16]), 4)",
    "op('aten.diff.default', T([1, 4, 9, 16]), 6)",
    "op('aten.diff.default', T([1, 4, 9, 16]), 10**18)",
    "op('aten.diff.default', T([[1, 2], [4, 7]]), 1, 0)",
    "op('aten.diff.default', T([[1, 2], [4, 7]]))",
    "op('aten.diff.default', T([1, 2]), 0, 5, T([[1]]))",
    "op('aten.diff.default', T([1, 2]), -1)",
    "op('aten.diff.default', T([1, 2]), 1, 0, T([0.5]))",
    "op('aten.diff.default', T([-128, 127], 'int8'))",
    "op('aten.diff.default', T([1, 2]), 1, -1, T([0]), T([0]))",
    "op('aten.diff.default', T([True, False, False, True]))",
    "op('aten.diff.default', T([True, False, True]), 2)",
    "op('aten.diff.default', T(3))",
    "op('aten.diff.default', T([1.5, 2.25, -1.0], 'float16'))",
    "op('aten.diff.default', T([1.5, 2.25, -1.0], 'bfloat16'), 2)",
    "op('aten.diff.default', T([[1.0, 2.0]]), 1, 0, T([[1.0, 2.0, 3.0]]))",
    "op('aten.diff.default', T([1, 2]), 1, 3)",
    "op('aten.diff.default', T([1, 2], 'uint8'), 1, 0, None, T([0], 'int8'))",
]

# Zero-dimensional operands, mixed dtypes and empty tensors.
MIXED = [
    "op('aten.remainder.Tensor', T([5, -5]), T(2.5, 'float64'))",
    "op('aten.remainder.Tensor', T([5.0, -5.0], 'float16'), T(3, 'int64'))",
    "op('aten.fmod.Tensor', T(7), T([2, -3], 'int8'))",
    "op('aten.div.Tensor_mode', T([5, -5], 'int16'), T(2), rounding_mode='floor')",
    "op('aten.floor_divide.default', T([5, -5], 'int16'), T(2.0))",
    "op('aten.pow.Tensor_Tensor', T([2, 3], 'int16'), T(2))",
    "op('aten.pow.Tensor_Tensor', T([2.0, 3.0], 'float16'), T(2.0, 'float64'))",
    "op('aten.pow.Tensor_Tensor', T(2.0), T([1, 2]))",
    "op('aten.where.self', T(True), T([1.0, 2.0], 'float16'), T(0.5, 'float64'))",
    "op('aten.where.self', T([True, False]), T(1), T([0.5, 1.5]))",
    "op('aten.maximum.default', T([1, 2], 'int8'), T(300))",
    "op('aten.maximum.default', T([1.0, 2.0], 'float16'), T(1.5, 'float64'))",
    "op('aten.bitwise_and.Tensor', T([255, 7], 'uint8'), T(-2))",
    "op('aten.bitwise_or.Tensor', T(3, 'int8'), T([4, 8], 'int16'))",
    "op('aten.exp.default', T(1.0))",
    "op('aten.round.default', T(2.5))",
    "op('aten.sigmoid.default', T([], 'bfloat16'))",
    "op('aten.clamp.default', T([], 'int32'), 0, 1)",
    "op('aten.where.default', T([], 'int32'))",
    "op('aten.remainder.Scalar', T([]), 2)",
    "op('aten.pow.Tensor_Tensor', T([]), T([2.0]))",
    "op('aten.diff.default', T([]))",
    "op('aten.bitwise_xor.Tensor', T([[1], [2]]), T([], 'int64'))",
    "ip('aten.sigmoid_.default', T([[0.5, -1.0]], 'bfloat16'))",
    "ip('aten.floor_.default', T(2.5))",
    "ip('aten.round_.default', T([2.5, -0.5], 'float16'))",
    "ip('aten.abs_.default', T([-1, 3], 'uint8'))",
    "ip('aten.clamp_.default', T([1.0, 5.0]), float('nan'))",
]

# Views the engine's element maps walk in place (transposed, sliced with a
# step, broadcast), integer types with negative and zero divisors, NaN and
# infinities, the narrow float types, and float32 quotients on both sides of
# 2^28.
TT = "op('aten.t.default', T([[5.5, -7.25, 1e-30], [3.0, -0.0, 100.0]]%s))"
STEP = "op('aten.slice.Tensor', T([5.5, 1.0, -7.5, 1.0, 9.25, 1.0]%s), 0, 0, None, 2)"
for dt in ["", ", 'float16'", ", 'bfloat16'", ", 'float64'"]:
    for name in ["remainder", "fmod"]:
        DIVISION.append(f"op('aten.{name}.Tensor', {TT % dt}, T([[2.0, -1.5]]{dt}))")
        DIVISION.append(f"op('aten.{name}.Tensor', {STEP % dt}, T([-2.0]{dt}))")
        DIVISION.append(f"op('aten.{name}.Scalar', {TT % dt}, -0.75)")
    DIVISION.append(f"op('aten.floor_divide.default', {TT % dt}, T([[2.0, -1.5]]{dt}))")
    DIVISION.append(f"op('aten.div.Tensor_mode', {STEP % dt}, T([-0.25]{dt}), rounding_mode='trunc')")
DIVISION += [
    "op('aten.remainder.Tensor', T([-128, 127, -7, 7, 0], 'int8'), T([3, -2, 3, -3, -5], 'int8'))",
    "op('aten.fmod.Tensor', T([-128, 127, -7, 7, 0], 'int8'), T([3, -2, 3, -3, -5], 'int8'))",
    "op('aten.floor_divide.default', T([-2**31, 7, -7, 2**31 - 1], 'int32'), T([3, -2, 2, -5], 'int32'))",
    "op('aten.remainder.Tensor', op('aten.t.default', T([[-9, 8], [7, -6]], 'int16')), T([[4], [-4]], 'int16'))",
    "op('aten.fmod.Tensor', T([5, 6], 'int32'), T([1, 0], 'int32'))",
    "op('aten.remainder.Scalar', T([250, 3, 0], 'uint8'), 7)",
    "op('aten.remainder.Tensor', T([float('nan'), float('inf'), -5.5, 1e4, 3.0], 'float16'), "
    "T([2.0, 3.0, float('inf'), -0.0, float('-inf')], 'float16'))",
    "op('aten.fmod.Tensor', T([1e30, -3e38, 7.0, 1e-40, -1e-45, 5.0]), T([3.0, 1e-30, 1e-44, 1e-45, 1e-45, float('nan')]))",
    "op('aten.remainder.Tensor', T([134217727.0, 268435440.0, -123456.789, 3e8, -5e8]), "
    "T([0.75, 1.0000001, 0.1, 1.0000001, -0.9999999]))",
]
BITWISE += [
    "op('aten.bitwise_and.Tensor', op('aten.t.default', T([[-1, 5], [7, -128]], 'int8')), T([[3, -2]], 'int8'))",
    "op('aten.bitwise_xor.Tensor', T([2**40, -1], 'int64'), T([[-2**63], [12345]]))",
    "op('aten.bitwise_or.Tensor', op('aten.slice.Tensor', T([1, 2, 4, 8, 16, 32], 'int16'), 0, 1, None, 2), T([5], 'uint8'))",
    "op('aten.bitwise_and.Scalar', T([-5, 6], 'int16'), 12)",
    "op('aten.bitwise_xor.Scalar', T([True, False]), True)",
    "op('aten.bitwise_or.Scalar', T([True, False]), 6)",
]
for dt in ["", ", 'float64'", ", 'float16'", ", 'bfloat16'"]:
    ACTIVATIONS.append(f"op('aten.softplus.default', op('aten.t.default', T([[0.5, -3.0], [25.0, 1e-3]]{dt})), 2, 10)")
    SPECIAL.append(f"op('aten.expm1.default', op('aten.t.default', T([[0.5, -3.0], [25.0, 1e-3]]{dt})))")
    SPECIAL.append(f"op('aten.acos.default', {STEP % dt})")
SPECIAL += [
    "op('aten.log2.default', T([2**40 + 1, 16777217, 3]))",
    "op('aten.i0.default', op('aten.t.default', T([[0.5, -3.0], [25.0, 9.0]], 'float16')))",
    "op('aten.erfinv.default', op('aten.t.default', T([[0.5, -0.25], [0.999, -1.0]], 'bfloat16')))",
]
POWERS += [
    "op('aten.pow.Tensor_Tensor', T([2, -3, 5], 'int8'), T([7, 3, 2], 'int8'))",
    "op('aten.pow.Tensor_Tensor', T([1.5, -2.0, 0.0], 'bfloat16'), op('aten.t.default', T([[2.0], [3.0], [-1.0]], 'bfloat16')))",
    "op('aten.pow.Tensor_Tensor', op('aten.t.default', T([[1.5, -2.0], [0.5, 3.0]], 'float16')), T([2.5, -1.0], 'float16'))",
    "op('aten.pow.Scalar', 2, T([62, 63, 64, 0]))",
    "op('aten.pow.Scalar', 1.5, op('aten.t.default', T([[1.5, -2.0], [0.5, 3.0]], 'bfloat16')))",
]

GROUPS = {"mixed": MIXED, "unary": UNARY, "rounding": ROUNDING, "activations": ACTIVATIONS, "special": SPECIAL,
          "division": DIVISION, "powers": POWERS, "where": WHERE, "clamp": CLAMP, "bitwise": BITWISE,
          "extremum": EXTREMUM, "diff": DIFF}


def T(data, dtype=None):
    return torch.tensor(data, dtype=getattr(torch, dtype) if dtype else None)


def op(key, *args, **kwargs):
    ns, name, overload = key.split(".")
    return getattr(getattr(getattr(torch.ops, ns), name), overload)(*args, **kwargs)


def ip(key, recv, *args, **kwargs):
    result = op(key, recv, *args, **kwargs)
    return [result is recv, recv]


def F(dtype):
    torch.set_default_dtype(getattr(torch, dtype))


def encode(value):
    if isinstance(value, torch.Tensor):
        return {"dtype": str(value.dtype), "shape": list(value.shape), "values": encode(value.tolist())}
    if isinstance(value, (list, tuple)):
        return [encode(v) for v in value]
    if isinstance(value, complex):
        return [encode(value.real), encode(value.imag)]
    if isinstance(value, float) and (not math.isfinite(value) or (value == 0 and math.copysign(1, value) < 0)):
        return repr(value)
    return value


# Upstream's process dies of an arithmetic trap on these.
TRAPS_UPSTREAM = {"op('aten.div.Tensor_mode', T([-2**63]), T([-1]), rounding_mode='trunc')"}


def run(code, scope):
    if code in TRAPS_UPSTREAM:
        return {"error": "trap", "msg": "the process dies of SIGFPE"}
    try:
        if ";" in code:
            *stmts, last = code.split("; ")
            exec("; ".join(stmts), scope)
            code = last
        return encode(eval(code, scope))
    except Exception as e:  # noqa: BLE001 -- the exception is the answer
        return {"error": type(e).__name__, "msg": str(e)}
    finally:
        torch.set_default_dtype(torch.float32)


# Operator database entries (name, variant) replayed at the torch level.
SAMPLE_OPS = [
    ("exp", ""), ("log", ""), ("sqrt", ""), ("tanh", ""), ("cos", ""), ("sin", ""), ("erf", ""),
    ("reciprocal", ""), ("abs", ""), ("neg", ""), ("sign", ""), ("ceil", ""), ("floor", ""), ("round", ""),
    ("round", "decimals_3"), ("round", "decimals_neg_3"), ("acos", ""), ("log2", ""), ("expm1", ""),
    ("erfinv", ""), ("i0", ""), ("rsqrt", ""), ("sinc", ""), ("sigmoid", ""), ("nn.functional.relu", ""),
    ("diff", ""), ("div", "trunc_rounding"), ("div", "floor_rounding"), ("floor_divide", ""), ("remainder", ""),
    ("fmod", ""), ("pow", ""), ("where", ""), ("clamp", ""), ("clamp_min", ""), ("bitwise_and", ""),
    ("bitwise_or", ""), ("bitwise_xor", ""), ("bitwise_not", ""), ("logical_and", ""), ("logical_not", ""),
    ("maximum", ""), ("max", "binary"), ("min", "binary"), ("nn.functional.gelu", ""),
    ("nn.functional.silu", ""), ("nn.functional.softplus", ""), ("nn.functional.leaky_relu", ""),
    ("nn.functional.glu", ""), ("nn.functional.hardtanh", ""),
]
# Functional forms replayed through their operator (key and the database's
# keyword arguments it takes).
BY_KEY = {"nn.functional.gelu": "aten.gelu.default", "nn.functional.silu": "aten.silu.default",
          "nn.functional.softplus": "aten.softplus.default", "nn.functional.leaky_relu": "aten.leaky_relu.default",
          "nn.functional.glu": "aten.glu.default", "nn.functional.hardtanh": "aten.hardtanh.default"}
SAMPLE_DTYPES = ["float32", "float64", "float16", "bfloat16", "int64", "int32", "int16", "int8", "uint8", "bool"]
PER_DTYPE = 4
MAX_ELEMENTS = 48


def encode_arg(v):
    if isinstance(v, torch.Tensor):
        return {"t": encode(v.tolist()), "dtype": str(v.dtype)[6:], "shape": list(v.shape)}
    if isinstance(v, (list, tuple)):
        return [encode_arg(x) for x in v]
    if isinstance(v, dict):
        return {"kw": {k: encode_arg(x) for k, x in v.items()}}
    if isinstance(v, float) and not math.isfinite(v):
        return {"f": repr(v)}
    if isinstance(v, torch.dtype):
        return {"dtype_obj": str(v)[6:]}
    return v


def small(v):
    if isinstance(v, torch.Tensor):
        return v.numel() <= MAX_ELEMENTS and not v.is_complex()
    if isinstance(v, (list, tuple)):
        return all(small(x) for x in v)
    return True


def samples():
    import sys
    import types
    import unittest
    # The test utilities import a package the oracle does not need otherwise.
    sys.modules.setdefault("expecttest", types.SimpleNamespace(TestCase=unittest.TestCase))
    from torch.testing._internal.common_methods_invocations import op_db
    torch.manual_seed(0)
    out = []
    for info in op_db:
        if (info.name, info.variant_test_name) not in SAMPLE_OPS:
            continue
        supported = info.supported_dtypes("cpu")
        for dt in SAMPLE_DTYPES:
            dtype = getattr(torch, dt)
            if dtype not in supported:
                continue
            taken = 0
            for s in info.sample_inputs("cpu", dtype, requires_grad=False):
                args = [s.input, *s.args]
                if not small(args) or not small(list(s.kwargs.values())) or taken == PER_DTYPE:
                    continue
                taken += 1
                if info.name == "where":  # the database's where takes self first
                    args = [args[1], args[0], *args[2:]]
                fn = torch.where if info.name == "where" else info.op
                kwargs = {k: v for k, v in s.kwargs.items() if k != "inplace"}
                case = {"op": info.name}
                if info.name in BY_KEY:
                    case["key"] = BY_KEY[info.name]
                    fn = lambda *a, **k: op(case["key"], *a, **k)  # noqa: E731
                try:
                    result = encode(fn(*args, **kwargs))
                except Exception as e:  # noqa: BLE001 -- the exception is the answer
                    result = {"error": type(e).__name__, "msg": str(e)}
                case.update(args=encode_arg(args), kwargs=encode_arg(kwargs)["kw"], result=result)
                method = getattr(info.inplace_variant, "__name__", "")
                if method.endswith("_") and "." not in info.name and isinstance(args[0], torch.Tensor):
                    # The in-place method on a copy of the input: [result is receiver, receiver].
                    receiver = args[0].clone()
                    try:
                        returned = getattr(receiver, method)(*args[1:], **kwargs)
                        case["inplace"] = {"method": method, "result": encode([returned is receiver, receiver])}
                    except Exception as e:  # noqa: BLE001 -- the exception is the answer
                        case["inplace"] = {"method": method, "result": {"error": type(e).__name__, "msg": str(e)}}
                out.append(case)
    return out


def main():
    fixtures = os.path.join(os.path.dirname(__file__), "..", "tests", "module", "fixtures")
    with open(os.path.join(fixtures, "elementwise_samples.json"), "w") as f:
        f.write("[\n" + ",\n".join(json.dumps(c) for c in samples()) + "\n]\n")
    scope = {"T": T, "op": op, "ip": ip, "F": F, "torch": torch}
    path = os.path.join(os.path.dirname(__file__), "..", "tests", "module", "fixtures", "elementwise_upstream.json")
    parts = []
    for group, codes in GROUPS.items():
        lines = ",\n".join("  %s: %s" % (json.dumps(c), json.dumps(run(c, dict(scope)))) for c in codes)
        parts.append(' %s: {\n%s\n }' % (json.dumps(group), lines))
    with open(path, "w") as f:
        f.write("{\n" + ",\n".join(parts) + "\n}\n")


if __name__ == "__main__":
    main()
