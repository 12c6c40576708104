"""A fixed-seed generated comparison with upstream of a Python or numpy
number in a tensor slot of the arithmetic overloads called directly
(torch.ops.aten.add.Tensor(x, 2.5), ...) or through their packets
(torch.ops.aten.add(2.5, x)): in place, out=, with alpha and a rounding
mode, the number in either slot, positionally or by keyword, beside
receivers of ten dtypes (with and without dimensions). Numbers: bools, ints
at and beyond the int64 limits (2**63 up to 2**64 read as unsigned), floats
beyond float32's range, nan and inf, complex numbers and numpy's scalars.

Each call must give upstream's dtype and values (float bits included), or
its exception type."""
import random

from conftest import assert_calls_alike, ours_and_oracle_json
from program_draws import family_count

SEED, COUNT = 20261215, family_count(800)

# (overload, whether it takes alpha, whether it takes a rounding mode)
OVERLOADS = [
    ("add.Tensor", True, False), ("sub.Tensor", True, False), ("mul.Tensor", False, False),
    ("div.Tensor", False, False), ("div.Tensor_mode", False, True), ("floor_divide.default", False, False),
    ("multiply.Tensor", False, False), ("add_.Tensor", True, False), ("sub_.Tensor", True, False),
    ("mul_.Tensor", False, False), ("div_.Tensor", False, False), ("add.out", True, False), ("sub.out", True, False),
    ("mul.out", False, False), ("div.out", False, False), ("add", True, False), ("sub", True, False), ("mul", False, False),
    ("div", False, False), ("true_divide", False, False),
]
DTYPES = ["bool", "uint8", "int8", "int16", "int32", "int64", "float16", "bfloat16", "float32", "float64"]
NUMBERS = [
    "0", "3", "-7", "True", "False", "2.5", "-0.0", "1e-40", "0.1",
    "2**63 - 1", "-2**63", "2**63", "2**63 + 5", "2**64 - 1", "2**64", "-2**63 - 1", "10**30",
    "1e308", "-1e308", "3.5e38", "70000.0", "float('nan')", "float('inf')", "float('-inf')", "1 + 2j", "0j",
    "np.int64(-2**63)", "np.int8(-3)", "np.uint8(200)", "np.uint64(2**64 - 1)", "np.int32(7)",
    "np.float32(0.1)", "np.float64(1e308)", "np.float16(0.5)", "np.bool_(True)", "np.complex64(1j)",
    "np.complex128(1 + 1j)",
]
ALPHAS = ["2", "0.5", "True", "-1", "2**63"]
MODES = ["'floor'", "'trunc'", "None"]


def programs(seed, count):
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        overload, alpha, mode = rng.choice(OVERLOADS)
        dtype = rng.choice(DTYPES)
        shape = "[0, 1, 5, 100, 127]" if rng.random() < 0.8 else "5"
        receiver = "torch.tensor(%s).to(torch.%s)" % (shape, dtype)
        number = rng.choice(NUMBERS)
        # The number stands in self or in other (or both numbers, now and then).
        first, second = ("r", number) if rng.random() < 0.55 else (number, "r")
        if rng.random() < 0.05:
            first = rng.choice(NUMBERS)
        names = ("self", "other")
        by_keyword = rng.random() < 0.25
        args = ["%s=%s" % (n, v) for n, v in zip(names, (first, second))] if by_keyword else [first, second]
        if alpha and rng.random() < 0.5:
            args.append("alpha=" + rng.choice(ALPHAS))
        if mode:
            args.append("rounding_mode=" + rng.choice(MODES))
        if overload.endswith(".out"):
            args.append("out=torch.empty(0, dtype=torch.%s)" % rng.choice([dtype, "float32", "int64"]))
        out.append("(lambda r: torch.ops.aten.%s(%s))(%s)" % (overload, ", ".join(args), receiver))
    return out


SCRIPT = r'''
import json, warnings, torch
import numpy as np
warnings.simplefilter("ignore")
def describe(f):
    try:
        r = f()
    except Exception as e:
        return [type(e).__name__]
    if isinstance(r, torch.Tensor):
        if r.dtype.is_complex:
            values = [[repr(v.real), repr(v.imag)] for v in r.flatten().tolist()]
        elif r.dtype.is_floating_point:
            values = [repr(v) for v in r.double().flatten().tolist()]
        else:
            values = [int(v) for v in r.flatten().tolist()]
        return [str(r.dtype), list(r.shape), values]
    return [type(r).__name__, repr(r)]
print(json.dumps([describe(lambda: eval(e)) for e in EXPRS]))
'''

# Calls our tables do not serve (the out= forms, complex numbers and
# tensors, the overloads not listed) refuse by name (NotImplementedError);
# counted apart, and bounded so a call that computes today cannot quietly
# become a refusal.
REFUSED_AT_MOST = 260


def test_numbers_in_tensor_slots_match_upstream():
    assert_calls_alike(SCRIPT, programs(SEED, COUNT), REFUSED_AT_MOST)


# Shrunk from the generated calls: each must match upstream (values, dtype,
# the Python number an in-place call on a number answers, or the exception type).
CASES = [
    # a float beyond float32's range becomes an infinity, as a cast makes it
    "torch.ops.aten.add.Tensor(1e308, torch.tensor([1, 2]))",
    "torch.ops.aten.mul(torch.tensor([1.], dtype=torch.bfloat16), -1e308)",
    "torch.ops.aten.add.Tensor(1e308, 1)",
    # numpy's complex64 reads as its real part; its uint64 beyond int64 is no integer
    "torch.ops.aten.add.Tensor(torch.tensor([1, 2]), np.complex64(1 + 1j))",
    "torch.ops.aten.mul(torch.tensor([1.]), np.uint64(2**64 - 1))",
    # 2**63 up to 2**64 is unsigned: int64 bits where a division rounds,
    # refused beside another integer number or a bool (a subtraction's first)
    "torch.ops.aten.div.Tensor_mode(torch.tensor([5]), 2**64 - 1, rounding_mode='floor')",
    "torch.ops.aten.div.Tensor_mode(torch.tensor([5]), 2**64 - 1, rounding_mode=None)",
    "torch.ops.aten.add.Tensor(2**63, 1)", "torch.ops.aten.add.Tensor(2**63, 1.5)",
    "torch.ops.aten.div.Tensor(3, 2**63)", "torch.ops.aten.sub.Tensor(torch.tensor([True]), 2**63)",
    "torch.ops.aten.sub.Tensor(True, 2**63)", "torch.div(2**63, torch.tensor([2]), rounding_mode='floor')",
    "torch.add(2**63, 1.5)",
    # an integer beside a float16/bfloat16 tensor meets it in float32
    "torch.ops.aten.mul_.Tensor(torch.tensor([0., 1.], dtype=torch.float16), np.int64(-2**63))",
    # ... and a number beside a 0-dim one too, when it is the second operand
    "torch.ops.aten.div.Tensor(torch.tensor(5., dtype=torch.float16), 70000.0)",
    "torch.ops.aten.mul.Tensor(1e-5, torch.tensor(5., dtype=torch.float16))",
    "torch.ops.aten.add_.Tensor(torch.tensor(5., dtype=torch.bfloat16), 1.00390625)",
    # an in-place call on a number answers the number's new value, in its own type
    "torch.ops.aten.add_.Tensor(3, 4)", "torch.ops.aten.add_.Tensor(3.5, torch.tensor(2))",
    "torch.ops.aten.add_.Tensor(3, torch.tensor(2.5))", "torch.ops.aten.add_.Tensor(2**63, torch.tensor(1))",
    "torch.ops.aten.div_.Tensor(np.bool_(True), torch.tensor(5., dtype=torch.bfloat16))",
    "torch.ops.aten.sub_.Tensor(np.int8(-3), torch.tensor(5., dtype=torch.bfloat16))",
    "torch.ops.aten.mul_(np.uint8(200), -7)", "torch.ops.aten.add_.Tensor(3, torch.tensor([1, 2]))",
    # the conversions read a number as a tensor of its own type
    "torch.ops.aten._to_copy.default(3)", "torch.ops.aten._to_copy.default(2.5)",
    "torch.ops.aten._to_copy(3.5, dtype=torch.float16)",
    # arguments are read in order: a tensor slot's refusal comes before a number slot's
    "torch.ops.aten.div.Scalar(-2**63 - 1, torch.tensor([1]))", "torch.ops.aten.mul.Scalar(2**64, torch.tensor([1.]))",
    "torch.ops.aten.floor_divide.default(2**63 + 5, 2**64)",
]


def test_number_cases_match_upstream():
    ours, theirs = ours_and_oracle_json(SCRIPT.replace("EXPRS", repr(CASES)))
    differing = [(e, a, b) for e, a, b in zip(CASES, ours, theirs) if a != b]
    assert not differing, differing
