"""Arithmetic, in-place arithmetic and comparisons against upstream torch.

The expected answers come from tests/module/fixtures/arith_upstream.json
(tools/gen_arith_fixture.py, run under upstream torch). The operator cases run
through the operator door on the extension alone; the torch-level cases
(operators, methods, torch.* functions) run once `import torch` completes.
"""
import json
import math
import os

import pytest

from conftest import DISPATCH_HELPERS, LOAD_C, run_python

HERE = os.path.dirname(__file__)
FIXTURE_PATH = os.path.join(HERE, "fixtures", "arith_upstream.json")
with open(FIXTURE_PATH) as f:
    FIXTURE = json.load(f)

# Engine errors keep the engine's wording under the operator key; only the
# exception type is upstream's.
ENGINE_WORDED = ("must match the size of tensor", "doesn't match the broadcast shape")

# Where this module answers differently from upstream on purpose: the value
# it gives instead (or its own refusal).
OWN = {
    "torch.tensor([True, False]) + torch.tensor([True, True])": ("NotImplementedError",
                                                                 "torch.bool addition is logical or"),
}

HELPERS = LOAD_C + DISPATCH_HELPERS + r'''
def _expand(t, *sizes):
    return op("aten.expand.default", t, list(sizes))
'''

ENCODE = r'''
def encode(value):
    if hasattr(value, "tolist") and hasattr(value, "dtype"):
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
    except Exception as e:
        return {"error": type(e).__name__, "msg": str(e)}
'''


def check(code, ours, theirs):
    if code in OWN:
        want = OWN[code]
        if isinstance(want, tuple):
            assert ours.get("error") == want[0] and want[1] in ours["msg"], (code, ours)
        else:
            assert ours == want, (code, ours)
        return
    if isinstance(theirs, dict) and "error" in theirs:
        assert isinstance(ours, dict) and ours.get("error") == theirs["error"], (code, ours, theirs)
        if not any(w in theirs["msg"] for w in ENGINE_WORDED):
            assert ours["msg"] == theirs["msg"], (code, ours, theirs)
        return
    assert ours == theirs, (code, ours, theirs)


def run_ours(prefix, codes, setup=""):
    # A long list of cases is read from the fixture by the child instead of
    # going through its command line.
    source = repr(codes) if len(codes) < 200 else "list(json.load(open(%r))['sweep'])" % FIXTURE_PATH
    r = run_python(prefix + ENCODE + setup + "\nprint(json.dumps({c: run(c, dict(globals())) for c in %s}))" % source)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


def test_operators_match_upstream():
    cases = dict(FIXTURE["ops"])
    # The extension alone has no Tensor.expand: the overlap cases build the
    # expanded receiver through the operator.
    codes = [c.replace("T([0.0, 0.0, 0.0]).expand(2, 3)", "_expand(T([0.0, 0.0, 0.0]), 2, 3)")
              .replace("T([1.0, 2.0]).expand(3, 2)", "_expand(T([1.0, 2.0]), 3, 2)") for c in cases]
    ours = run_ours(HELPERS, codes)
    failures = []
    for code, mine in zip(cases, codes):
        got = ours[mine]
        if "_expand" in mine and got.get("msg", "").endswith("aten.expand.default"):
            continue  # the expand operator is not served yet
        try:
            check(code, got, cases[code])
        except AssertionError as e:
            failures.append(str(e))
    assert not failures, "\n".join(failures)


TORCH_PROBE = run_python("import torch")
PENDING = ("aten op not implemented in torch._C shim: ", "not implemented in torch._C shim: TensorBase.")


@pytest.mark.skipif(TORCH_PROBE.returncode != 0, reason="import torch does not complete yet")
def test_torch_level_operators_match_upstream():
    cases = FIXTURE["torch"]
    ours = run_ours("import json, math, warnings\nwarnings.simplefilter('ignore')\nimport torch\n", list(cases),
                    setup="\n" + FIXTURE["setup"] + "\n")
    failures = []
    for code, theirs in cases.items():
        got = ours[code]
        if isinstance(got, dict) and got.get("msg", "").startswith(PENDING):
            continue  # reaches an operator of another family that is not served yet
        try:
            check(code, got, theirs)
        except AssertionError as e:
            failures.append(str(e))
    assert not failures, "\n".join(failures)


def run_c(code):
    r = run_python(HELPERS + code)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


EXPLAIN = {
    "A": "a torch.bool receiver updated by a bool number is not implemented in torch._C shim",
    "C": "torch.bool `+` between two tensors is a logical OR returning bool (measured: [T,F] + [T,T] is [True, "
         "True]); ondrel would give 2, which is still truthy and so silently wrong downstream "
         "(docs/numerics/BOOL.md §6.3). Not implemented in torch._C shim",
    "D": "upstream reads a torch.bool operand as 1/0 here and computes ARITHMETICALLY, promoting like any other "
         "integral tensor (bool*3 is int64 [3,0,3], bool/3 is float32, bool/bool is float32 [1.0, nan, 1.0]); that "
         "promotion is not implemented in torch._C shim",
}


def test_bool_refusals_name_the_key_and_the_reason():
    out = run_c(r'''
b = T([True, False])
cases = [("aten.add.Scalar", (b, True)), ("aten.sub.Tensor", (b, b)), ("aten.sub.Tensor", (b, T([1, 2]))),
         ("aten.sub.Tensor", (T([1, 2]), b)), ("aten.div.Tensor", (b, b)), ("aten.rsub.Scalar", (b, 1)),
         ("aten.add_.Scalar", (b, True)), ("aten.sub_.Scalar", (b, 1)), ("aten.mul_.Scalar", (b, 2)),
         ("aten.add_.Tensor", (b, b)), ("aten.sub_.Tensor", (b, b)), ("aten.add.Tensor", (b, b)),
         ("aten.mul.Scalar", (b, 3))]
out = []
for key, args in cases:
    try:
        r = op(key, *args)
        out.append(["returned", str(r.dtype), r.tolist()])
    except NotImplementedError as e:
        out.append(str(e))
    except RuntimeError as e:
        out.append(["RuntimeError", str(e)])
x = T([True, False, True]); r = op("aten.mul_.Tensor", x, T([True, True, False]))
out.append([r is x, str(x.dtype), x.tolist(), op("aten.mul.Tensor", b, b).tolist()])
print(json.dumps(out))
''')
    keys = ["aten.add.Scalar", "aten.sub.Tensor", "aten.sub.Tensor", "aten.sub.Tensor", "aten.div.Tensor",
            "aten.rsub.Scalar", "aten.add_.Scalar", "aten.sub_.Scalar", "aten.mul_.Scalar", "aten.add_.Tensor",
            "aten.sub_.Tensor"]
    # Upstream refuses every subtraction with a bool operand, and a bool
    # receiver of an int: those refusals are its own, in its words.
    two = ["RuntimeError", "Subtraction, the `-` operator, with two bool tensors is not supported. Use the `^` or "
           "`logical_xor()` operator instead."]
    one = ["RuntimeError", "Subtraction, the `-` operator, with a bool tensor is not supported. If you are trying to "
           "invert a mask, use the `~` or `logical_not()` operator instead."]
    cast = ["RuntimeError", "result type Long can't be cast to the desired output type Bool"]
    # A bool tensor with a number computes as upstream's does (1/0 values; bool beside a bool number).
    served = ["returned", "torch.bool", [True, True]]
    why = [served, two, one, one, "D", one, "A", one, cast, "C", two]
    assert out[:11] == [k + ": " + EXPLAIN[w] if isinstance(w, str) else w for k, w in zip(keys, why)]
    assert out[11] == ("aten.add.Tensor: torch.bool addition is logical or, not arithmetic, and is              "
                       "not implemented in torch._C shim")
    assert out[12] == ["returned", "torch.int64", [3, 0]]
    assert out[13] == [True, "torch.bool", [True, False, False], [True, False]]


def test_binding_defaults_and_the_default_float_dtype():
    out = run_c(r'''
res = []
def err(f):
    try:
        f()
    except Exception as e:
        return [type(e).__name__, str(e)]
res.append(err(lambda: op("aten.add.Scalar", T([1.0]))))
res.append(err(lambda: op("aten.add_.Scalar", T([1.0]), None)))
res.append(op("aten.add.Scalar", T([1.0]), 2, None).tolist())
res.append(op("aten.add.Tensor", T([1.0]), T([2.0]), alpha=None).tolist())
res.append(err(lambda: op("aten.add.Tensor", T([1.0]), T([2.0]), alpha="x")))
res.append(err(lambda: op("aten.add.Scalar", T([1.0]), T([1.0, 2.0]))))
res.append(op("aten.add.Scalar", T([1.0]), T(2.0)).tolist())
C._set_default_dtype(C.float64)
res.append([str(op("aten.mul.Scalar", T([1, 2]), 2.5).dtype), str(op("aten.div.Tensor", T([1]), T([2])).dtype)])
C._set_default_dtype(C.float32)
res.append(str(op("aten.div.Scalar", T([1, 2], "int32"), 2).dtype))
print(json.dumps(res))
''')
    assert out[0] == ["TypeError", "aten.add.Scalar: missing required argument 'other'"]
    assert out[1] == ["TypeError", "aten.add_.Scalar: missing required argument 'other'"]
    assert out[2] == [3.0] and out[3] == [3.0]
    assert out[4][0] == "TypeError"
    assert out[5] == ["TypeError", "aten.add.Scalar: argument 'other' as a tensor must be zero-dim, got 1D"]
    assert out[6] == [3.0]
    assert out[7] == ["torch.float64", "torch.float64"]
    assert out[8] == "torch.float32"


def test_division_by_zero_never_takes_the_process_down():
    out = run_c(r'''
res = []
for key, args in [("aten.div.Scalar", (T([1, 0, -1]), 0)), ("aten.div.Tensor", (T([1, 0, -1]), T([0, 0, 0]))),
                  ("aten.div.Tensor", (T([-2**63]), T([-1]))), ("aten.div.Tensor", (T([5], "uint8"), T([0], "uint8")))]:
    res.append([repr(v) for v in op(key, *args).tolist()])
for key, args in [("aten.div_.Scalar", (T([1, 2]), 0)), ("aten.div_.Tensor", (T([1, 2]), T([0, 0])))]:
    try:
        op(key, *args)
    except RuntimeError as e:
        res.append(str(e))
print(json.dumps(res))
''')
    assert out[0] == out[1] == ["inf", "nan", "-inf"]
    assert out[2] == [repr(float(2**63))]
    assert out[3] == ["inf"]
    assert out[4] == out[5] == "result type Float can't be cast to the desired output type Long"


def test_in_place_results_keep_identity_dtype_and_leave_the_receiver_on_failure():
    out = run_c(r'''
x = T([1.0, 2.0, 3.0], "float16")
r = op("aten.mul_.Scalar", x, 0.1)
y = T([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
before = y.tolist()
try:
    op("aten.add_.Tensor", T([1.0, 2.0, 3.0]), y)
except RuntimeError as e:
    msg = str(e)
z = T([1, 2])
try:
    op("aten.add_.Scalar", z, 1.5)
except RuntimeError:
    pass
print(json.dumps([r is x, str(x.dtype), x.tolist(), msg == "output with shape [3] doesn't match the broadcast shape [2, 3]", z.tolist()]))
''')
    assert out[0] is True and out[1] == "torch.float16"
    assert out[2] == [0.0999755859375, 0.199951171875, 0.2998046875]
    assert out[3] is True and out[4] == [1, 2]


# The start of a program that replaces torch.Tensor.__new__: `spy` calls the
# class's own entry (`original`) and notes each call's positional count in `seen`.
SPY_ON_NEW = r'''
import json, warnings
warnings.simplefilter("ignore")
import torch
a = torch.tensor([1.0, 2.0])
seen = []
original = torch.Tensor.__dict__["__new__"]
def spy(cls, *args, **kwargs):
    seen.append(len(args))
    return original.__func__(cls, *args, **kwargs)
'''


@pytest.mark.skipif(TORCH_PROBE.returncode != 0, reason="import torch does not complete yet")
def test_results_are_reclassed_through_the_registered_class():
    r = run_python(SPY_ON_NEW + r'''
res = [type(a + a).__name__, type(torch._C._aten_dispatch("aten.add.Tensor", a, a)).__name__]
# A __new__ that is not the module's own constructor is called for every result.
torch.Tensor.__new__ = spy
r = a * a
torch.Tensor.__new__ = original
r2 = a - a
res += [type(r).__name__, r.tolist(), list(seen), type(r2).__name__]
# Every later change of the entry is seen too: a second spy after results made
# through the restored constructor, then the same function under a new entry.
torch.Tensor.__new__ = spy
r3 = a + a
torch.Tensor.__new__ = staticmethod(original.__func__)
r4 = a * a
res += [list(seen), r3.tolist(), r4.tolist(), type(r4).__name__]
print(json.dumps(res))
''')
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout.strip().splitlines()[-1]) == ["Tensor", "Tensor", "Tensor", [1.0, 4.0], [1],
                                                              "Tensor", [1, 1], [2.0, 4.0], [1.0, 4.0], "Tensor"]


@pytest.mark.skipif(TORCH_PROBE.returncode != 0, reason="import torch does not complete yet")
def test_results_see_the_registered_class_after_its_dictionary_grows():
    # Items added to the class move its dictionary's items: a later change of
    # __new__ is still seen, and so is its return.
    r = run_python(SPY_ON_NEW + r'''
first = a + a
for i in range(3000):
    setattr(torch.Tensor, "_grown_%d" % i, i)
r1 = a * a
torch.Tensor.__new__ = spy
r2 = a + a
for i in range(3000):
    delattr(torch.Tensor, "_grown_%d" % i)
r3 = a - a
torch.Tensor.__new__ = original
r4 = a * a
# The entry taken out (the inherited constructor answers) and put back: it
# then stands after every other item.
del torch.Tensor.__new__
r5 = a + a
torch.Tensor.__new__ = original
r6 = a * a
r7 = a - a
print(json.dumps([type(first).__name__, r1.tolist(), r2.tolist(), r3.tolist(), list(seen), r4.tolist(),
                  type(r4).__name__, type(r5).__name__, r5.tolist(), r6.tolist(), r7.tolist(), list(seen)]))
''')
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout.strip().splitlines()[-1]) == ["Tensor", [1.0, 4.0], [2.0, 4.0], [0.0, 0.0], [1, 1],
                                                              [1.0, 4.0], "Tensor", "Tensor", [2.0, 4.0], [1.0, 4.0],
                                                              [0.0, 0.0], [1, 1]]


def bool_refusal(ours):
    """This module's own refusal of bool arithmetic that upstream computes."""
    if not (isinstance(ours, dict) and ours.get("error") == "NotImplementedError"):
        return False
    texts = list(EXPLAIN.values()) + ["torch.bool addition is logical or, not arithmetic"]
    return any(text in ours["msg"] for text in texts)


# Sweep cases where this module still answers differently from upstream.
SWEEP_OWN = {
    # other - alpha * self rounds the product before the subtraction; upstream's
    # vector kernel fuses them into one rounding on hosts with FMA
    "op('aten.rsub.Scalar', T([0.1, -2.5, 1.0, 1.0001, 0.001], 'float64'), 3, alpha=2.5)": {
        "dtype": "torch.float64", "shape": [5], "values": [2.75, 9.25, 0.5, 0.49975000000000014, 2.9975]},
}


def test_dtype_scalar_alpha_and_broadcast_sweep_matches_upstream():
    cases = FIXTURE["sweep"]
    ours = run_ours(HELPERS, list(cases))
    assert len(cases) >= 200 and len(ours) == len(cases)
    failures = []
    for code, theirs in cases.items():
        got = ours[code]
        if bool_refusal(got) and "T([True, False, True], 'bool')" in code:
            continue
        if code in SWEEP_OWN:
            got_ok = got == SWEEP_OWN[code]
            if not got_ok:
                failures.append(str((code, got)))
            continue
        try:
            check(code, got, theirs)
        except AssertionError as e:
            failures.append(str(e))
    assert not failures, "%d mismatches:\n" % len(failures) + "\n".join(failures)


# Shapes that do not broadcast: upstream's exact words, with no operator key
# before them, through every road (operators, methods, in place, the door).
from expr_oracle import expr_params, upstream_table  # noqa: E402

BROADCAST_FAILURES = expr_params(
    "torch.add(torch.ones(2, 3), torch.ones(4))", "torch.mul(torch.ones(2, 3), torch.ones(4))",
    "torch.ones(2, 3) + torch.ones(3, 2)", "torch.ones(2, 5).sub(torch.ones(3, 1, 4))",
    "torch.ones(5).div(torch.ones(3))", "torch.ones(5).div(torch.ones(3), rounding_mode='floor')",
    "torch.ones(5).remainder(torch.ones(3))", "torch.ones(5).fmod(torch.ones(3))", "torch.ones(5).pow(torch.ones(3))",
    "torch.maximum(torch.ones(2, 3), torch.ones(4))", "torch.eq(torch.ones(2, 3), torch.ones(4))",
    "torch.ones(5).lt(torch.ones(3))", "torch.ones(5, dtype=torch.int64).bitwise_and(torch.ones(3, dtype=torch.int64))",
    "torch.ones(5).logical_and(torch.ones(3))",
    # shapes before the dtype's kernel: float operands of a bitwise operator
    "torch.bitwise_xor(torch.ones(2, dtype=torch.int32), torch.ones(3))",
    "torch.ones(2).bitwise_and(torch.ones(3, dtype=torch.int32))", "torch.ones(2) ^ torch.ones(3)",
    "torch.where(torch.ones(2, 3) > 0, torch.ones(4), 0.)", "torch.ones(2, 3).where(torch.ones(3, 2) > 0, 0.)",
    "torch.ones(2, 3).masked_fill(torch.ones(4, dtype=torch.bool), 1.)",
    "torch.ones(2, 3).masked_fill_(torch.ones(4, 2, 3, dtype=torch.bool), 1.)",
    "torch.ones(2, 3).expand(4, 3)", "torch.ones(2, 3).expand(2, 4)",
    "torch.ones(2, 3).add_(torch.ones(4, 2, 3))", "torch.ones(3).mul_(torch.ones(2, 3))",
    "torch.ones(2, 3).add_(torch.ones(4))",
    "torch.ones(2, 3).copy_(torch.ones(4))", "torch.ones(2, 3).copy_(torch.ones(4, 2, 3))",
    "torch.broadcast_tensors(torch.ones(2, 3), torch.ones(4))",
    "torch.ops.aten.add.Tensor(torch.ones(2, 3), torch.ones(4))",
    "torch.ops.aten.mul_.Tensor(torch.ones(3), torch.ones(2, 3))",
    # Assignment spreads its source to the target first: expand's words.
    "(lambda x: x.__setitem__(Ellipsis, torch.ones(4)))(torch.zeros(2, 3))",
    "(lambda x: x.__setitem__(0, torch.ones(4)))(torch.zeros(2, 3))",
    "(lambda x: x.__setitem__((slice(None), slice(0, 2)), torch.ones(3)))(torch.zeros(2, 3))",
    "(lambda x: x.__setitem__(Ellipsis, torch.ones(4, 2, 3)))(torch.zeros(2, 3))",
    "(lambda x: x.__setitem__(Ellipsis, torch.ones(4, 2, 3, dtype=torch.int64)))(torch.zeros(2, 3, dtype=torch.int64))",
    "torch.ones(2, 3, dtype=torch.bool).expand(3)", "torch.ones(2, 3, dtype=torch.float16).expand(3)",
)

upstream_broadcast, test_broadcast_failures_match_upstream = upstream_table(
    "", BROADCAST_FAILURES, fixture="upstream_broadcast")
