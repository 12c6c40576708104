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


def receiver(dtype):
    # (A negative float cast to uint8 is out of its range: kept out.)
    values = "[1.5, 2.0, 3.0, 0.0]" if dtype in ("uint8", "bool") else "[1.5, -2.0, 3.0, 0.0]"
    return "torch.tensor(%s).to(torch.%s)" % (values, dtype)


def programs(seed, count):
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        overload, before, name, kwarg_only, after = rng.choice(TEMPLATES)
        dtype = rng.choice(DTYPES)
        value = rng.choice(VALUES)
        parts = [p.replace("R", "r") for p in before]
        by_keyword = kwarg_only or rng.random() < 0.3
        parts.append("%s=%s" % (name, value) if by_keyword else value)
        if by_keyword and after:
            continue
        parts += after
        op = overload.split(".")[0] if rng.random() < 0.25 else overload
        out.append("(lambda r: torch.ops.aten.%s(%s))(%s)" % (op, ", ".join(parts), receiver(dtype)))
    return out


# Ints at and around the edges of a double's exact integers and of int64 (and
# beyond it, which upstream refuses), in every number slot of every integral
# dtype: an integral receiver takes an int exactly, wrapping where upstream
# wraps and refusing where it refuses.
EDGE_INTS = ["2**53", "2**53 + 1", "2**53 - 1", "-2**53 - 1", "2**60 + 1", "2**62", "2**62 + 1", "2**63 - 1",
             "-2**63", "-2**63 + 1", "2**63", "2**63 + 1", "2**64 - 1", "2**64", "-2**63 - 1"]
INTEGRAL = ["int64", "int32", "int16", "int8", "uint8", "bool"]
# The same numbers through torch's functions, methods and operators ({v}: the number).
SPELLINGS = [
    "torch.add(r, r, alpha={v})", "torch.sub(r, r, alpha={v})", "r.clone().add_(r, alpha={v})",
    "r.clone().sub_(r, alpha={v})", "torch.add(r, {v}, alpha=3)", "r + {v}", "{v} - r", "r * {v}", "r.clone().mul_({v})",
    "torch.full((2,), {v}, dtype=r.dtype)", "torch.full_like(r, {v})", "r.clone().fill_({v})", "torch.clamp(r, min={v})",
    "torch.clamp(r, {v}, -{v})", "torch.where(r > 1, r, {v})", "torch.addcmul(r, r, r, value={v})",
    "r.masked_fill(r > 1, {v})", "torch.ops.aten.masked_fill.Tensor(r, r > 1, torch.tensor({v}))",
    "r.index_fill(0, torch.tensor([0]), {v})", "torch.remainder(r, {v})", "torch.floor_divide(r, {v})",
    "r == {v}", "r < {v}", "torch.tensor([{v}])", "torch.tensor([{v}], dtype=r.dtype)", "torch.tensor({v}).item()",
    "torch.arange({v} - 3, {v})", "torch.linspace({v}, {v} + 4, 3, dtype=torch.int64)", "torch.pow({v}, r)",
    "r.index_add(0, torch.tensor([0]), r[:1], alpha={v})",
    "torch.addmm(r.reshape(2, 2), r.reshape(2, 2), r.reshape(2, 2), beta={v})",
    "torch.addmm(r.reshape(2, 2), r.reshape(2, 2), r.reshape(2, 2), alpha={v})",
]


def edge_programs():
    """Every number slot (an overload called directly, and torch's own
    spellings) with every edge int on a receiver of every integral dtype."""
    out = []
    for dtype in INTEGRAL:
        for value in EDGE_INTS:
            v = "(%s)" % value
            for overload, before, name, kwarg_only, after in TEMPLATES:
                parts = [p.replace("R", "r") for p in before] + ["%s=%s" % (name, v) if kwarg_only else v] + after
                out.append("(lambda r: torch.ops.aten.%s(%s))(%s)" % (overload, ", ".join(parts), receiver(dtype)))
            out += ["(lambda r: %s)(%s)" % (call.format(v=v), receiver(dtype)) for call in SPELLINGS]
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


# The edge ints meet operators our tables do not serve for every integral
# dtype (bool sums, integral fills of some keys...): refusals by name counted apart.
EDGE_REFUSED_AT_MOST = 1019


def test_edge_ints_in_integral_number_slots_take_what_upstream_takes():
    assert_calls_alike(SCRIPT, edge_programs(), EDGE_REFUSED_AT_MOST)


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
    # an integral sum takes an int alpha exactly (wrapping), not its float value
    "torch.add(torch.tensor([1, 3]), torch.tensor([1, 3]), alpha=2**53 + 1)",
    "torch.sub(XI, XI, alpha=2**60 + 1)",
    "XI.clone().sub_(XI, alpha=-2**63 + 1)",
    "torch.ops.aten.sub.Tensor(XI, XI, alpha=2**62 + 1)",
    "torch.ops.aten.add.Tensor(XI, torch.tensor(2**53 + 1), alpha=3)",
    "torch.tensor([1, 2]).sub(torch.tensor([1, 3]), alpha=2**63 + 5)",
    # a 0-dim integral tensor in a number slot is read as the int it holds
    "torch.ops.aten.masked_fill.Tensor(XI, XI > 1, torch.tensor(2**53 + 1))",
    # factors of index_add and addmm are converted to the receiver's dtype, with a range check
    "torch.ops.aten.index_add(XI.to(torch.int16), 0, torch.tensor([0]), XI[:1].to(torch.int16), alpha=2**53 + 1)",
    "XI[:4].to(torch.float16).index_add(0, torch.tensor([0]), XI[:1].to(torch.float16), alpha=2**63)",
    "torch.addmm(XI[:4].reshape(2, 2).to(torch.int8), XI[:4].reshape(2, 2).to(torch.int8), "
    "XI[:4].reshape(2, 2).to(torch.int8), beta=300)",
    "torch.addmm(XI[:4].reshape(2, 2), XI[:4].reshape(2, 2), XI[:4].reshape(2, 2), alpha=2**63)",
    # both bounds are read before either is converted
    "torch.clamp(XI, 2**63 + 1, -2**63 - 1)",
    # an int from 2**63 up fits no integral dtype
    "torch.linspace(2**63, 2**63 + 4, 3, dtype=torch.int64)",
    # an integral power of a number wraps the number into the dtype first
    "torch.pow(2**32 + 1, -XI.to(torch.int32))",
    "torch.pow(2**53 - 1, -XI.to(torch.int8))",
    # a pad value is a float: an int is rounded to one
    "torch.nn.functional.pad(XI, (1, 1), value=2**53 + 1)",
    "torch.nn.functional.pad(XI.to(torch.int32), (1, 1), value=2**64)",
    "torch.nn.functional.pad(XI, (1, 1), value=2**1024)",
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
