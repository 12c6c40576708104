"""A fixed-seed generated comparison with upstream of what a number slot
(a Scalar in an operator's schema) takes when an overload is called directly
(torch.ops.aten.<op>.<overload>) or through its packet (torch.ops.aten.<op>):
Python bools, ints (at and beyond the int64 limits), floats and complex
numbers, numpy's scalars (float64 and complex128 are Python numbers, int64,
float32 and bool are not), 0-dim and 1-element tensors, strings, lists and
None, positionally and by keyword, on receivers of six dtypes.

A direct call takes Python numbers only and refuses anything else with
upstream's RuntimeError; a packet call picks its overload by upstream's
looser reading. Each call's result must carry upstream's dtype and values,
or its exception type."""
import json
import random

from conftest import assert_calls_alike, ours_and_oracle_json
from program_draws import family_count

SEED, COUNT = 20261214, family_count(700)

# (overload, the arguments before the number slot (R is the receiver), the
# slot's name, whether it is keyword-only, the arguments after it.)
TEMPLATES = [
    ("add.Tensor", ["R", "R"], "alpha", True, []),
    ("add.Scalar", ["R"], "other", False, []),
    ("sub.Tensor", ["R", "R"], "alpha", True, []),
    ("sub.Scalar", ["R"], "other", False, []),
    ("mul.Scalar", ["R"], "other", False, []),
    ("div.Scalar", ["R"], "other", False, []),
    ("rsub.Scalar", ["R"], "other", False, []),
    ("pow.Tensor_Scalar", ["R"], "exponent", False, []),
    ("clamp.default", ["R"], "min", False, []),
    ("clamp_min.default", ["R"], "min", False, []),
    ("clamp_max.default", ["R"], "max", False, []),
    ("fill.Scalar", ["R"], "value", False, []),
    ("lt.Scalar", ["R"], "other", False, []),
    ("eq.Scalar", ["R"], "other", False, []),
    ("remainder.Scalar", ["R"], "other", False, []),
    ("fmod.Scalar", ["R"], "other", False, []),
    ("masked_fill.Scalar", ["R", "R.ne(0)"], "value", False, []),
    ("leaky_relu.default", ["R"], "negative_slope", False, []),
    ("hardtanh.default", ["R"], "min_val", False, []),
    ("threshold.default", ["R"], "threshold", False, ["0.5"]),
    ("addcmul.default", ["R", "R", "R"], "value", True, []),
    ("addcdiv.default", ["R", "R", "R"], "value", True, []),
    ("lerp.Scalar", ["R", "R"], "weight", False, []),
    ("where.ScalarOther", ["R.ne(0)", "R"], "other", False, []),
    ("full.default", ["[2]"], "fill_value", False, []),
    ("bitwise_and.Scalar", ["R"], "other", False, []),
    ("floor_divide.Scalar", ["R"], "other", False, []),
    ("index_fill.int_Scalar", ["R", "0", "torch.tensor([0])"], "value", False, []),
]
DTYPES = ["float32", "float64", "int64", "int32", "bool", "uint8"]
VALUES = ["True", "2", "-3", "2.5", "1j", "9223372036854775807", "-9223372036854775808", "9223372036854775808",
          "np.float64(2.0)", "np.complex128(1j)", "np.int64(2)", "np.float32(2.0)", "np.bool_(True)",
          "torch.tensor(2.)", "torch.tensor(3)", "torch.tensor(True)", "torch.tensor([2.])", "'2'", "[2]", "None",
          "float('nan')", "float('inf')",
          # the edges of int64 and beyond it, as Python, numpy and bool numbers
          "-9223372036854775809", "18446744073709551616", "10**30", "-10**30", "np.int64(-2**63)",
          "np.int64(2**63 - 1)", "np.uint64(2**63)", "np.bool_(False)", "False"]


def programs(seed, count):
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        overload, before, name, kwarg_only, after = rng.choice(TEMPLATES)
        dtype = rng.choice(DTYPES)
        # (A negative float cast to uint8 is out of its range: kept out.)
        values = "[1.5, 2.0, 3.0, 0.0]" if dtype in ("uint8", "bool") else "[1.5, -2.0, 3.0, 0.0]"
        receiver = "torch.tensor(%s).to(torch.%s)" % (values, dtype)
        value = rng.choice(VALUES)
        parts = [p.replace("R", "r") for p in before]
        by_keyword = kwarg_only or rng.random() < 0.3
        parts.append("%s=%s" % (name, value) if by_keyword else value)
        if by_keyword and after:
            continue
        parts += after
        op = overload.split(".")[0] if rng.random() < 0.25 else overload
        out.append("(lambda r: torch.ops.aten.%s(%s))(%s)" % (op, ", ".join(parts), receiver))
    return out


SCRIPT = r'''
import json, torch
import numpy as np
def describe(f):
    try:
        r = f()
    except Exception as e:
        return [type(e).__name__]
    if isinstance(r, torch.Tensor):
        values = [[v.real, v.imag] if isinstance(v, complex) else v for v in r.flatten().tolist()]
        return [str(r.dtype), list(r.shape), json.dumps(values)]
    return [type(r).__name__, repr(r)]
print(json.dumps([describe(lambda: eval(e)) for e in EXPRS]))
'''


# Calls whose overload (or whose number's dtype in it) our tables do not
# serve refuse by name (NotImplementedError); counted apart, and bounded so a
# call that computes today cannot quietly become a refusal.
REFUSED_AT_MOST = 180


def test_number_slots_take_what_upstream_takes():
    assert_calls_alike(SCRIPT, programs(SEED, COUNT), REFUSED_AT_MOST)


# Shrunk from the generated calls and from the functions that read the same
# numbers: each must match upstream (values, dtype, or the exception type).
CASES = [
    # a number slot of a direct call refuses a tensor or a numpy integer
    "torch.ops.aten.add.Tensor(X, X, alpha=torch.tensor([1.]))",
    "torch.ops.aten.add.Tensor(X, X, alpha=torch.tensor(2.))",
    "torch.ops.aten.mul.Scalar(X, np.int64(2))",
    "torch.ops.aten.clamp.default(X, np.float32(1.0))",
    "torch.ops.aten.full.default([2], torch.tensor(1.))",
    "torch.ops.aten.mul.Scalar(X, np.float64(2.0))",
    # ... and so does a packet call, unless the packet reads numbers as tensors
    "torch.ops.aten.sub(X, X, alpha=np.int64(2))",
    "torch.ops.aten.leaky_relu(X, torch.tensor(0.1))",
    "torch.ops.aten.lt(X, np.int64(2))",
    "torch.ops.aten.add(X, np.int64(1))",
    "torch.ops.aten.mul(XI, np.float32(2.0))",
    # a complex alpha for real tensors is refused, not read as its real part
    "torch.add(X, X, alpha=np.complex128(1j))",
    "torch.add(X, X, alpha=1j)",
    "torch.sub(X, X, alpha=1j)",
    "X.clone().add_(X, alpha=1j)",
    "torch.ops.aten.add.Tensor(X, X, alpha=1j)",
    # leaky_relu scales zeros too: their sign follows the slope's
    "torch.nn.functional.leaky_relu(torch.tensor([0., -0., 1., -1.]), -0.5)",
    "torch.nn.functional.leaky_relu(torch.tensor([0., -0., 1., -1.], dtype=torch.float64), 0.5)",
    "torch.nn.functional.leaky_relu(torch.tensor([0., -0., 1.]).expand(2, 3).t(), float('nan'))",
    # integer hardtanh reads its bounds as int64, then checks them against the dtype
    "torch.ops.aten.hardtanh.default(XI.to(torch.int8), 0.5, 200.7)",
    "torch.ops.aten.hardtanh.default(XI.to(torch.int8), -300, 300)",
    "torch.ops.aten.hardtanh.default(XI.to(torch.int32), -1e10, 1e10)",
    "torch.ops.aten.hardtanh.default(XI, -1.0, float('inf'))",
    "torch.ops.aten.hardtanh.default(XI, float('nan'), 1.0)",
    "torch.ops.aten.hardtanh.default(XI.to(torch.uint8), float('inf'), 1.0)",
    "torch.ops.aten.hardtanh.default(XI.to(torch.uint8), -300, 300)",
    "torch.ops.aten.hardtanh.default(XI.to(torch.uint8), 0, 300)",
    "torch.ops.aten.hardtanh.default(XI.to(torch.int32), 2**63, 5)",
    "torch.ops.aten.hardtanh.default(XI, -2**63, 2**63 - 1)",
    "torch.nn.functional.hardtanh(XI.to(torch.int16), -1.5, 40000.0)",
]
# A bool sum's alpha is read before the operands' checks: beyond uint64 it is
# refused as it is read; up to it the sum goes on (a bool sum, logical or, is
# not served: refused by name).
BOOL_ALPHA_CASES = [
    *("torch.ops.aten.{}(XB, XB, alpha={})".format(op, v) for op in ("add.Tensor", "sub.Tensor", "sub")
      for v in ("2**63", "2**64", "-10**30", "2**63 - 1")),
    "torch.ops.aten.floor_divide(XB, other=2**63)",
]


def test_number_cases_match_upstream():
    setup = "X = torch.tensor([1.5, -2.0, 3.0, 0.0])\nXI = torch.tensor([1, -2, 3, 0, 100])\n"
    ours, theirs = ours_and_oracle_json(SCRIPT.replace("print(", setup + "print(", 1).replace("EXPRS", repr(CASES)))
    differing = [(e, a, b) for e, a, b in zip(CASES, ours, theirs) if a != b]
    assert not differing, differing


def test_bool_sum_alpha_is_read_first():
    setup = "XB = torch.tensor([True, False])\n"
    code = SCRIPT.replace("print(", setup + "print(", 1).replace("EXPRS", repr(BOOL_ALPHA_CASES))
    ours, theirs = ours_and_oracle_json(code)
    refused = [e for e, a, b in zip(BOOL_ALPHA_CASES, ours, theirs) if a != b and a == ["NotImplementedError"]]
    differing = [(e, a, b) for e, a, b in zip(BOOL_ALPHA_CASES, ours, theirs) if a != b and e not in refused]
    assert not differing, differing
    assert len(refused) <= 2
