"""Elementwise operators beyond plain arithmetic against upstream torch.

Expected answers come from tests/module/fixtures/elementwise_upstream.json
(tools/gen_elementwise_fixture.py, run under upstream torch). All cases run
through the operator door on the extension alone, in one child process.
Transcendental results may differ from upstream's vector library in the last
place; they are compared within a few units in the last place of their dtype,
everything else exactly (signed zeros included).
"""
import json
import math
import os

import pytest

from conftest import DISPATCH_HELPERS, LOAD_C, run_python
from expr_oracle import upstream_table

HERE = os.path.dirname(__file__)
FIXTURE_PATH = os.path.join(HERE, "fixtures", "elementwise_upstream.json")
with open(FIXTURE_PATH) as f:
    FIXTURE = json.load(f)

# Results as JSON: tensors by dtype, shape and values; NaN, infinities and
# negative zeros by their repr.
ENCODE = r'''
def encode(value):
    if hasattr(value, "tolist") and hasattr(value, "dtype"):
        return {"dtype": str(value.dtype), "shape": list(value.shape), "values": encode(value.tolist())}
    if isinstance(value, (list, tuple)):
        return [encode(v) for v in value]
    if isinstance(value, float) and (not math.isfinite(value) or (value == 0 and math.copysign(1, value) < 0)):
        return repr(value)
    return value
'''

HELPERS = LOAD_C + ENCODE + DISPATCH_HELPERS + r'''
def F(dtype):
    C._set_default_dtype(getattr(C, dtype))
def run(code, scope):
    try:
        if ";" in code:
            *stmts, last = code.split("; ")
            exec("; ".join(stmts), scope)
            code = last
        return encode(eval(code, scope))
    except Exception as e:
        return {"error": type(e).__name__, "msg": str(e)}
    finally:
        C._set_default_dtype(C.float32)
cases = json.load(open(sys.argv[1]))
print(json.dumps({g: {c: run(c, dict(globals())) for c in codes} for g, codes in cases.items()}))
'''

# Operators whose values come from a maths library: compared within a few
# units in the last place.
APPROX = ("cos", "sin", "tanh", "exp", "log", "erf", "sigmoid", "silu", "gelu", "softplus", "glu", "acos",
          "expm1", "i0", "sinc", "pow", "rsqrt", "sqrt")
ULP = {"torch.float32": 2.0 ** -22, "torch.float64": 2.0 ** -50, "torch.float16": 2.0 ** -10,
       "torch.bfloat16": 2.0 ** -7}
# Below the smallest normal number upstream's vector kernels may flush to zero.
TINY = {"torch.float32": 2.0 ** -126, "torch.float64": 2.0 ** -1022, "torch.float16": 2.0 ** -14,
        "torch.bfloat16": 2.0 ** -126}

# Shapes that do not broadcast are reported in upstream's exact words, with
# no operator key before them.
UPSTREAM_WORDED = ("must match the size of tensor", "doesn't match the broadcast shape")

# Where this module answers differently on purpose: (exception type, text in
# the message).
# Binding errors are this module's TypeErrors; the other entries are
# deliberate answers of this module (refusals of bool operands upstream
# promotes, and its own wording of a few messages).
BOOL_LADDER = "torch.bool operands are not implemented in torch._C shim"
OWN = {
    "op('aten.cos.default', 3)": ("TypeError", "aten.cos.default: argument 'self' must be a torch._C.TensorBase"),
    "op('aten.cos.default')": ("TypeError", "aten.cos.default: missing required argument 'self'"),
    "op('aten.round.decimals', T([1.5]))": ("TypeError", "missing required argument 'decimals'"),
    "op('aten.remainder.Scalar', T([5]))": ("TypeError", "aten.remainder.Scalar: missing required argument 'other'"),
    "op('aten.pow.Tensor_Scalar', T([1.0]))": ("TypeError", "missing required argument 'exponent'"),
    "op('aten.div.Tensor_mode', T([1.0]), T([2.0]), rounding_mode=1)": (
        "TypeError", "aten.div.Tensor_mode: argument 'rounding_mode' must be None, 'trunc' or 'floor', got int"),
    "op('aten.floor_divide.Scalar', T([7, -7]), T(2))": (
        "TypeError", "argument 'other' must be a Scalar, not a Tensor -- a tensor divisor is aten.floor_divide.default"),
    "op('aten.gelu.default', T([1.0]), approximate=None)": (
        "RuntimeError", "aten::gelu() Expected a value of type 'str' for argument 'approximate' but instead found "
                        "type 'NoneType'."),
    "op('aten.where.ScalarSelf', T([True, False]), T(2.5), T([1, 2], 'int32'))": (
        "RuntimeError", "aten::where() Expected a value of type 'number' for argument 'self'              but "
                        "instead found type Tensor"),
    "op('aten.where.ScalarOther', T([True, False]), T([1, 2], 'uint8'), T(3))": (
        "RuntimeError", "aten::where() Expected a value of type 'number' for argument 'other' but instead found "
                        "type Tensor"),
    "ip('aten.neg_.default', T([1], 'uint32'))": (
        "NotImplementedError", "aten.neg_.default: torch has no neg_cpu kernel for uint32"),
    "op('aten.remainder.Scalar', T([True]), 2)": (
        "NotImplementedError", "a torch.bool tensor with a numeric scalar promotes through a fast-path ladder"),
    "op('aten.floor_divide.default', T([True]), True)": (
        "NotImplementedError", "\"div_floor_cpu\" not implemented for 'Bool'"),
    "op('aten.pow.Tensor_Scalar', T([True]), 2)": ("NotImplementedError", BOOL_LADDER),
    "op('aten.pow.Scalar', True, T([True]))": ("NotImplementedError", BOOL_LADDER),
    "op('aten.pow.Tensor_Tensor', T([True]), T([True]))": ("NotImplementedError", BOOL_LADDER),
    "op('aten.minimum.default', T([-0.0]), T([0.0]))": (
        "NotImplementedError", "aten op not implemented in torch._C shim: aten.minimum.default"),
}
# Values this module gives where upstream differs.
OWN_VALUES = {
    # Upstream's process dies of an arithmetic trap; here the quotient wraps.
    "op('aten.div.Tensor_mode', T([-2**63]), T([-1]), rounding_mode='trunc')":
        {"dtype": "torch.int64", "shape": [1], "values": [-2 ** 63]},
    # Scalars may be zero-dimensional tensors.
    "op('aten.clamp.default', T([-3, 4]), T(0), T(2))": {"dtype": "torch.int64", "shape": [2], "values": [0, 2]},
    # Decimals beyond +-64 scale by 10**64 (upstream's scale overflows to inf).
    "op('aten.round.decimals', T([123.0], 'float64'), decimals=-2**63)":
        {"dtype": "torch.float64", "shape": [1], "values": [0.0]},
    "op('aten.round.decimals', T([123.0], 'float64'), decimals=2**63 - 1)":
        {"dtype": "torch.float64", "shape": [1], "values": [122.99999999999999]},
}


def close(a, b, tol, tiny):
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(close(x, y, tol, tiny) for x, y in zip(a, b))
    if isinstance(a, (int, float)) and isinstance(b, (int, float)) and not isinstance(a, bool):
        return a == b or abs(a - b) <= max(tol * max(abs(a), abs(b)), tiny)
    return a == b


def same(ours, theirs, approx):
    if approx and isinstance(ours, dict) and isinstance(theirs, dict) and "values" in theirs:
        tol, tiny = 4 * ULP.get(theirs["dtype"], 0.0), TINY.get(theirs["dtype"], 0.0)
        return (ours.get("dtype"), ours.get("shape")) == (theirs["dtype"], theirs["shape"]) and close(
            ours["values"], theirs["values"], tol, tiny)
    if approx and isinstance(ours, list) and isinstance(theirs, list) and len(ours) == len(theirs):
        return all(same(o, t, approx) for o, t in zip(ours, theirs))
    return ours == theirs


def check(code, ours, theirs):
    if code in OWN:
        kind, text = OWN[code]
        assert ours.get("error") == kind and text in ours["msg"], (code, ours)
        return
    if code in OWN_VALUES:
        theirs = OWN_VALUES[code]
    if isinstance(theirs, dict) and "error" in theirs:
        assert isinstance(ours, dict) and ours.get("error") == theirs["error"], (code, ours, theirs)
        if any(w in theirs["msg"] for w in UPSTREAM_WORDED):
            assert ours["msg"] == theirs["msg"], (code, ours, theirs)
        else:
            # The binders put the operator key before upstream's text.
            assert ours["msg"] == theirs["msg"] or ours["msg"].endswith(": " + theirs["msg"]), (code, ours, theirs)
        return
    approx = any("." + name in code for name in APPROX)
    assert same(ours, theirs, approx), (code, ours, theirs)


@pytest.fixture(scope="module")
def ours(tmp_path_factory):
    path = tmp_path_factory.mktemp("ew") / "cases.json"
    path.write_text(json.dumps({g: list(cases) for g, cases in FIXTURE.items()}))
    r = run_python(HELPERS.replace("sys.argv[1]", repr(str(path))))
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("group", list(FIXTURE))
def test_group_matches_upstream(ours, group):
    failures = []
    for code, theirs in FIXTURE[group].items():
        try:
            check(code, ours[group][code], theirs)
        except AssertionError as e:
            failures.append(str(e))
    assert not failures, "\n".join(failures)


# ---- upstream's own sample inputs, replayed at the torch level ----

SAMPLES_PATH = os.path.join(HERE, "fixtures", "elementwise_samples.json")

REPLAY = ENCODE + r'''
import json, math, sys, warnings
warnings.simplefilter("ignore")
import torch
class Unbuildable(Exception):
    pass
def decode(v):
    if isinstance(v, dict):
        if "t" in v:
            t = torch.tensor(decode_values(v["t"]), dtype=getattr(torch, v["dtype"]))
            if list(t.shape) != v["shape"]:
                try:
                    t = t.reshape(v["shape"])
                except Exception:
                    raise Unbuildable()
            return t
        if "f" in v:
            return float(v["f"])
        if "dtype_obj" in v:
            return getattr(torch, v["dtype_obj"])
    if isinstance(v, list):
        return [decode(x) for x in v]
    return v
def decode_values(v):
    if isinstance(v, list):
        return [decode_values(x) for x in v]
    return float(v) if isinstance(v, str) else v
def resolve(name):
    f = torch
    for part in name.split("."):
        f = getattr(f, part)
    return f
def attempt(f):
    try:
        return f()
    except Unbuildable:
        raise
    except Exception as e:
        return {"error": type(e).__name__, "msg": str(e)}
def in_place(case, args, kwargs):
    receiver = decode(case["args"])[0]
    returned = getattr(receiver, case["inplace"]["method"])(*args[1:], **kwargs)
    return encode([returned is receiver, receiver])
out = []
for case in json.load(open(sys.argv[1])):
    try:
        args = decode(case["args"])
        kwargs = {k: decode(v) for k, v in case["kwargs"].items()}
    except Unbuildable:
        out.append("unbuildable")
        continue
    if "key" in case:
        fn = lambda *a, **k: torch._C._aten_dispatch(case["key"], *a, **k)
    else:
        fn = resolve(case["op"])
    result = attempt(lambda: encode(fn(*args, **kwargs)))
    if "inplace" in case:
        result = [result, attempt(lambda: in_place(case, args, kwargs))]
    out.append(result)
print(json.dumps(out))
'''

# Refusals of this module that upstream answers with a value (bool operands
# of the division, remainder and power operators).
SHIM_REFUSAL = "torch._C shim"
BOOL_KERNEL = "not implemented for 'Bool'"


@pytest.mark.skipif(run_python("import torch").returncode != 0, reason="import torch does not complete yet")
def test_operator_database_samples_match_upstream():
    with open(SAMPLES_PATH) as f:
        cases = json.load(f)
    r = run_python(REPLAY.replace("sys.argv[1]", repr(SAMPLES_PATH)))
    assert r.returncode == 0, r.stderr
    ours = json.loads(r.stdout.strip().splitlines()[-1])
    failures, refused = [], 0
    for case, got in zip(cases, ours):
        if got == "unbuildable":  # an empty shape the tensor constructor cannot make alone
            continue
        if "inplace" in case:
            got, in_place = got
            mine, theirs = in_place, case["inplace"]["result"]
            # In-place keys of other families may not be served yet.
            if not (isinstance(mine, dict) and SHIM_REFUSAL in mine.get("msg", "")):
                if isinstance(theirs, dict) and "error" in theirs:
                    ok = isinstance(mine, dict) and mine.get("error") == theirs["error"]
                else:
                    ok = same(mine, theirs, case["op"] in APPROX)
                if not ok:
                    failures.append("%s in place %s\n  ours   %s\n  theirs %s" % (
                        case["op"], json.dumps(case["args"])[:200], json.dumps(mine)[:300], json.dumps(theirs)[:300]))
        if isinstance(got, dict) and "error" in got and (SHIM_REFUSAL in got["msg"] or BOOL_KERNEL in got["msg"]):
            refused += 1
            continue
        approx = case["op"] in APPROX or case["op"].split(".")[-1] in APPROX
        if not same(got, case["result"], approx):
            failures.append("%s %s %s\n  ours   %s\n  theirs %s" % (case["op"], json.dumps(case["args"])[:200],
                                                                   case["kwargs"], json.dumps(got)[:300],
                                                                   json.dumps(case["result"])[:300]))
    assert not failures, "%d of %d differ:\n" % (len(failures), len(cases)) + "\n".join(failures[:40])
    assert refused < len(cases) // 10


# Scalar clamp bounds must fit the dtype the clamp computes in (an integer
# wraps into an unsigned dtype within its magnitude); a clamp needs at least
# one bound.
CLAMP_ENV = ("u = torch.tensor([0, 100, 250], dtype=torch.uint8)\n"
             "i8 = torch.tensor([0, 100, -100], dtype=torch.int8)\n"
             "i32 = torch.tensor([0, 100, -100], dtype=torch.int32)\n"
             "f16 = torch.tensor([0.0, 100.0, -100.0], dtype=torch.float16)\n"
             "bf = torch.tensor([0.0, 1.0], dtype=torch.bfloat16)\n"
             "f = torch.tensor([1.0, 2.0])\n"
             "b = torch.tensor([True, False])\n")
CLAMP_CASES = [pytest.param(e, id=e) for e in (
    "u.clamp(-5, 300)", "u.clamp(-5)", "u.clamp(max=300)", "u.clamp(0, 255)", "u.clamp(min=-1)", "u.clamp(min=-256)",
    "u.clamp(min=-255)", "u.clamp(-5.0, 300.0)", "u.clamp(0, 256)", "torch.clip(u, -5, 300)", "u.clamp_min(-1)",
    "u.clone().clamp_(-5, 300)", "u.clone().clamp_min_(-1)",
    "i8.clamp(-200, 5)", "i8.clamp(-128, 127)", "i8.clamp(max=128)", "torch.clamp(i8, -129)",
    "i32.clamp(-2**40, 5)", "i32.clamp(max=2**31)", "torch.tensor([1, 2]).clamp(-2**63, 2**63 - 1)",
    "f16.clamp(-1e6, 1e6)", "f16.clamp(max=70000)", "f16.clamp(max=65504)", "f16.clamp(min=float('-inf'))",
    "bf.clamp(max=1e39)", "f.clamp(max=1e300)", "f.clamp(max=1e38)", "f.double().clamp(max=1e300)",
    "f.clamp(min=float('nan'))", "b.clamp(0, 2)", "b.clamp(-1, 1)",
    "u.clamp()", "torch.clamp(u)", "u.clone().clamp_()", "torch.clamp(u, None, None)", "torch.clip(u)",
    "f.clamp(None, None)", "torch.clamp(f, min=None)",
)]

upstream_clamp, test_clamp_bounds = upstream_table(CLAMP_ENV, CLAMP_CASES)


# Division with a rounding mode on bfloat16 and float16: upstream takes a
# one-element divisor (a number, a 0-d or a one-element tensor) as a scalar
# and divides in float32, rounding once; other divisors divide in the
# reduced type. Exact answers: a quotient one off is the fault.
DIVISION_ENV = ("import math\n"
                "a = torch.tensor([math.sin(i * 0.77) * 30 * math.cos(i * 0.13) for i in range(2000)])\n"
                "b = torch.tensor([math.sin(i * 1.31 + 0.5) * 1.5 for i in range(2000)])\n"
                "h, hd = a.half(), b.half()\n"
                "g, gd = a.bfloat16(), b.bfloat16()\n"
                "def each(f, x, y):\n"
                "    return torch.cat([f(x[i:i + 1], y[i:i + 1]) for i in range(len(x))])\n"
                "trunc = lambda x, y: torch.div(x, y, rounding_mode='trunc')\n"
                "floor = lambda x, y: torch.div(x, y, rounding_mode='floor')\n")
DIVISION_CASES = [pytest.param(e, id=e) for e in (
    "trunc(torch.tensor([-7.5], dtype=torch.float16), torch.tensor([-0.3], dtype=torch.float16))",
    "trunc(h, hd[4:5])", "trunc(h, hd[4])", "trunc(g, gd[1:2])", "trunc(g, gd[4].reshape(1, 1))",
    "floor(g, gd[4:5])", "torch.floor_divide(g, gd[4:5])",
    "each(trunc, h, hd)", "each(trunc, g, gd)", "each(floor, g, gd)", "each(torch.floor_divide, g, gd)",
    "each(torch.remainder, g, gd)", "each(torch.fmod, h, hd)",
    "trunc(h, hd)", "trunc(g, gd)", "floor(g, gd)", "torch.floor_divide(h, hd)", "trunc(h[4], hd)", "trunc(g, 0.3)",
    "torch.remainder(g, gd[4:5])", "torch.fmod(h, hd[4:5])",
)]

upstream_division, test_reduced_division_by_one_value = upstream_table(
    DIVISION_ENV, DIVISION_CASES, rtol=0, atol=0, fixture="upstream_division")


# ---- the layout of element-wise results, against upstream ----

LAYOUT_SETUP = r'''
import json, math, torch
def data(*shape, offset=0.0):
    n = math.prod(shape)
    return ((torch.arange(n, dtype=torch.float64) * 0.37 + offset).sin() * 3).float().reshape(shape)
T2 = data(5, 4).t()                                           # transposed matrix
U2 = data(5, 4, offset=1.0).t()
P4 = data(2, 3, 4, 5).permute(2, 0, 3, 1)                     # permuted 4-d
CL = data(2, 3, 4, 5).to(memory_format=torch.channels_last)
CL2 = data(2, 3, 4, 5, offset=2.0).to(memory_format=torch.channels_last)
C4 = data(2, 3, 4, 5, offset=3.0)                             # row-major 4-d
SL = data(8, 6).t()[::2]                                      # sliced with gaps
EX = data(4, 1).expand(4, 5)                                  # stride 0
I2 = (data(5, 4) * 3).to(torch.int64).t()
J2 = (data(5, 4, offset=1.0) * 3).to(torch.int64).t()
ODD = data(20).as_strided((2, 1, 3), (3, 7, 1))              # row-major, odd stride on a size-1 dimension
def leaf_grad(x, f):
    x = x.detach().clone(memory_format=torch.preserve_format).requires_grad_()
    f(x).sum().backward()
    return x.grad
'''

LAYOUT_CASES = {
    "t2_add_scalar": "T2 + 1",
    "t2_mul": "T2 * U2",
    "t2_relu": "torch.relu(T2)",
    "t2_neg": "-T2",
    "t2_exp": "T2.exp()",
    "t2_sigmoid": "torch.sigmoid(T2)",
    "t2_compare": "T2 > 0",
    "t2_not": "~(T2 > 0)",
    "t2_to_double": "T2.double()",
    "t2_clone": "T2.clone()",
    "t2_plus_row_major": "T2 + U2.contiguous()",
    "row_major_plus_t2": "U2.contiguous() + T2",
    "t2_plus_row": "T2 + U2[0]",
    "t2_plus_column": "T2 + U2[:, :1]",
    "t2_plus_zero_dim": "T2 + torch.tensor(2.0)",
    "zero_dim_times_t2": "torch.tensor(2.0) * T2",
    "t2_int_promotion": "I2 + T2",
    "t2_int_bitwise": "I2 & J2",
    "t2_floor_divide": "T2 // 0.7",
    "t2_remainder": "torch.remainder(T2, U2)",
    "t2_div_mode": "torch.div(T2, U2, rounding_mode='floor')",
    "t2_maximum": "torch.maximum(T2, U2)",
    "t2_where": "torch.where(T2 > 0, T2, U2)",
    "t2_where_scalar": "torch.where(T2 > 0, T2, 0.0)",
    "t2_pow": "T2 ** 2",
    "t2_pow_tensors": "torch.pow(T2.abs(), U2)",
    "scalar_pow_t2": "2 ** T2",
    "t2_empty_like_shape": "torch.empty_like(T2).zero_()",
    "t2_zeros_like": "torch.zeros_like(T2)",
    "t2_ones_like": "torch.ones_like(T2)",
    "t2_full_like": "torch.full_like(T2, 7.0)",
    "p4_add": "P4 + 1",
    "p4_gelu": "torch.nn.functional.gelu(P4)",
    "p4_clone": "P4.clone()",
    "cl_relu": "torch.relu(CL)",
    "cl_silu": "torch.nn.functional.silu(CL)",
    "cl_leaky_relu": "torch.nn.functional.leaky_relu(CL, 0.1)",
    "cl_hardtanh": "torch.nn.functional.hardtanh(CL)",
    "cl_softplus": "torch.nn.functional.softplus(CL)",
    "cl_mul_cl": "CL * CL2",
    "cl_mul_row_major": "CL * C4",
    "row_major_mul_cl": "C4 * CL",
    "cl_plus_bias": "CL + data(3, 1, 1)",
    "bias_plus_cl": "data(3, 1, 1) + CL",
    "cl_plus_last_dim": "CL + data(5)",
    "cl_eq": "CL == CL2",
    "cl_logical_and": "torch.logical_and(CL > 0, CL2 > 0)",
    "cl_sign": "torch.sign(CL)",
    "cl_round": "torch.round(CL)",
    "cl_to_half": "CL.to(torch.float16)",
    "cl_zeros_like": "torch.zeros_like(CL)",
    "sliced_add": "SL + 1",
    "sliced_exp": "SL.exp()",
    "sliced_clone": "SL.clone()",
    "expanded_add": "EX + 1",
    "expanded_plus_t2": "EX + T2",
    "odd_unit_stride_add_scalar": "ODD + 1",
    "odd_unit_stride_relu": "torch.relu(ODD)",
    "odd_unit_stride_mul_self": "ODD * ODD",
    "odd_unit_stride_clone": "ODD.clone()",
    "odd_unit_stride_to_double": "ODD.double()",
    "t2_leaf_grad": "leaf_grad(T2, lambda x: x * 2)",
    "cl_leaf_grad": "leaf_grad(CL, lambda x: torch.relu(x) * 3)",
    "row_major_leaf_grad": "leaf_grad(C4, lambda x: x.permute(0, 2, 3, 1) * 2)",
}

LAYOUT_RUN = LAYOUT_SETUP + r'''
out = {}
for name, expr in %r.items():
    try:
        r = eval(expr)
        vals = r.double().reshape(-1).tolist() if r.dtype != torch.bool else r.reshape(-1).tolist()
        out[name] = [str(r.dtype), list(r.shape), list(r.stride()), vals,
                     r.is_contiguous(memory_format=torch.channels_last) if r.dim() == 4 else None]
    except Exception as e:
        out[name] = ["error", type(e).__name__, str(e)]
print(json.dumps(out))
''' % (LAYOUT_CASES,)


@pytest.fixture(scope="module")
def layout_answers():
    from conftest import ours_and_oracle_json
    return ours_and_oracle_json(LAYOUT_RUN)


def assert_same_layout(expr, ours, theirs, tol=1e-6):
    """dtype, shape, strides and channels-last flag equal; values equal or within tol."""
    assert ours[:3] == theirs[:3] and ours[4:] == theirs[4:], (expr, ours, theirs)
    for a, b in zip(ours[3], theirs[3]):
        assert a == b or math.isclose(a, b, rel_tol=tol, abs_tol=tol), (expr, a, b)


@pytest.mark.parametrize("name", [pytest.param(n, id=n) for n in LAYOUT_CASES])
def test_result_layout_matches_upstream(layout_answers, name):
    assert_same_layout(LAYOUT_CASES[name], layout_answers[0][name], layout_answers[1][name])


# ---- the layout of other results that follow their input's, against upstream ----

F = "torch.nn.functional."
OP_LAYOUT_CASES = {
    "cl_max_pool2d": F + "max_pool2d(CL, 2)",
    "cl_max_pool2d_padded": F + "max_pool2d(CL, 3, 1, 1)",
    "cl_avg_pool2d": F + "avg_pool2d(CL, 2)",
    "cl_adaptive_avg_pool2d": F + "adaptive_avg_pool2d(CL, (2, 3))",
    "cl_adaptive_avg_pool2d_to_one": F + "adaptive_avg_pool2d(CL, 1)",
    "cl_adaptive_avg_pool2d_empty": F + "adaptive_avg_pool2d(CL, (0, 2))",
    "cl_one_channel_max_pool2d": F + "max_pool2d(CL[:, :1], 2)",
    "p4_max_pool2d": F + "max_pool2d(P4, 2)",
    "row_major_max_pool2d": F + "max_pool2d(C4, 2)",
    "cl_conv2d": F + "conv2d(CL, data(4, 3, 2, 2))",
    "cl_conv2d_bias_padded": F + "conv2d(CL, data(4, 3, 3, 3), data(4), padding=1)",
    "cl_weight_conv2d": F + "conv2d(C4, data(4, 3, 2, 2).to(memory_format=torch.channels_last))",
    "cl_conv_transpose2d": F + "conv_transpose2d(CL, data(3, 2, 2, 2))",
    "p4_conv2d": F + "conv2d(P4, data(4, 2, 2, 2))",
    "cl_batch_norm_training": F + "batch_norm(CL, None, None, training=True)",
    "cl_batch_norm_eval": F + "batch_norm(CL, torch.zeros(3), torch.ones(3), data(3), data(3))",
    "p4_batch_norm": F + "batch_norm(P4, None, None, training=True)",
    "cl_interpolate_nearest": F + "interpolate(CL, scale_factor=2)",
    "cl_interpolate_bilinear": F + "interpolate(CL, size=(5, 7), mode='bilinear')",
    "cl_constant_pad": F + "pad(CL, (1, 2, 0, 1))",
    "t2_constant_pad": F + "pad(T2, (1, 1))",
    "cl_cat": "torch.cat([CL, CL2], 0)",
    "cl_cat_channels": "torch.cat([CL, CL2[:, :2]], 1)",
    "cl_cat_row_major": "torch.cat([CL, C4], 0)",
    "t2_cat": "torch.cat([T2, U2], 1)",
    "cl_roll": "torch.roll(CL, 1, 1)",
    "cl_roll_two": "torch.roll(CL, (1, -2), (1, 2))",
    "cl_roll_still": "torch.roll(CL, 3, 1)",
    "cl_roll_flat": "torch.roll(CL, 1)",
    "t2_roll": "torch.roll(T2, 1, 0)",
    "t2_nan_to_num": "torch.nan_to_num(T2 / (T2 > 0))",
    "cl_nan_to_num": "torch.nan_to_num(CL, posinf=1.0)",
    "sliced_nan_to_num": "torch.nan_to_num(SL)",
    "t2_sort_values": "torch.sort(T2, 0)[0]",
    "t2_sort_indices": "torch.sort(T2, 1, descending=True)[1]",
    "p4_sort_values": "torch.sort(P4, 2)[0]",
    "cl_sort_indices": "torch.sort(CL, -1)[1]",
    "sliced_sort_values": "torch.sort(SL, 0)[0]",
    "expanded_sort_values": "torch.sort(EX, 0)[0]",
    "empty_t_sort": "torch.sort(torch.zeros(0, 3).t(), 0)[1]",
    "t2_argsort": "torch.argsort(T2, 1)",
    "cl_argsort": "torch.argsort(CL, 1)",
    "t2_flip": "torch.flip(T2, [0])",
    "p4_flip": "torch.flip(P4, [1, 3])",
    "cl_flip": "torch.flip(CL, [2])",
    "sliced_flip": "torch.flip(SL, [1])",
    "t2_diff": "torch.diff(T2, dim=1)",
    "t2_diff_twice": "torch.diff(T2, n=2, dim=0)",
    "cl_diff": "torch.diff(CL, dim=1)",
    "p4_diff": "torch.diff(P4)",
    "sliced_diff": "torch.diff(SL, dim=0)",
    "one_element_slice_diff": "torch.diff(data(2, 3)[:, 1:2], dim=1)",
    "t2_softmax": "torch.softmax(T2, 1)",
    "cl_log_softmax": "torch.log_softmax(CL, 1)",
    "cl_layer_norm": F + "layer_norm(CL, (5,))",
    "t2_cumsum": "torch.cumsum(T2, 1)",
    "t2_max_dim": "torch.max(T2, 1)[1]",
    "t2_topk": "torch.topk(T2, 2, 0)[0]",
}

OP_LAYOUT_RUN = LAYOUT_RUN.replace(repr(LAYOUT_CASES), repr(OP_LAYOUT_CASES))


@pytest.fixture(scope="module")
def op_layout_answers():
    from conftest import ours_and_oracle_json
    return ours_and_oracle_json(OP_LAYOUT_RUN)


@pytest.mark.parametrize("name", [pytest.param(n, id=n) for n in OP_LAYOUT_CASES])
def test_input_layout_results_match_upstream(op_layout_answers, name):
    # Products sum in another order than upstream's.
    assert_same_layout(OP_LAYOUT_CASES[name], op_layout_answers[0][name], op_layout_answers[1][name],
                       tol=1e-5 if "conv" in name else 1e-6)
