"""A fixed-seed generated comparison with upstream of calls that pass
keywords through overload resolution: the _like factories with dtype, layout,
device, requires_grad and memory_format; reductions and softmax with dim,
keepdim and dtype; Tensor.to and type conversions by keyword; unknown
keyword names, a value given both by position and by keyword, keywords of
the wrong type. Each call's result (dtype, shape, strides, values,
requires_grad) or exception type must be upstream's; names our tables do not
serve refuse by name and are counted apart."""
import random
import re

import pytest

from conftest import ours_and_oracle_json, reproducer_comparison
from program_draws import family_count

SEED, COUNT = 20261215, family_count(400)
REFUSED_BY_NAME = ("not implemented in torch._C shim", "no matching overload in torch._C shim")

OPERANDS = ("torch.arange(6.0).reshape(2, 3)", "torch.arange(6.0).reshape(2, 3).t()",
            "torch.arange(24.0).reshape(1, 2, 3, 4)", "torch.tensor(2.5)", "torch.zeros(0, 3)",
            "torch.arange(6).reshape(2, 3)", "torch.tensor([True, False])", "torch.ones(1, dtype=torch.float16)")
DTYPES = ("torch.float32", "torch.float64", "torch.int64", "torch.int32", "torch.bool", "torch.float16",
          "float", "int", "bool", "None", "'float'", "3")
FORMATS = ("torch.preserve_format", "torch.contiguous_format", "torch.channels_last", "None", "'x'")
DIMS = ("0", "1", "-1", "5", "(0, 1)", "[1]", "None", "1.5", "'a'")
BOOLS = ("True", "False", "None", "1")


def draw(rng):
    """One keyword call, as an expression over `x`."""
    kind = rng.randrange(7)
    if kind == 0:
        name = rng.choice(("ones_like", "zeros_like", "empty_like", "rand_like", "full_like"))
        fill = ", 7" if name == "full_like" else ""
        keys = rng.sample(("dtype", "layout", "device", "requires_grad", "memory_format", "pin_memory",
                           "bogus"), rng.randrange(0, 4))
        values = {"dtype": DTYPES, "layout": ("torch.strided", "None", "1"), "device": ("'cpu'", "None", "0"),
                  "requires_grad": BOOLS, "memory_format": FORMATS, "pin_memory": ("False", "None"),
                  "bogus": ("1",)}
        kw = "".join(", {}={}".format(k, rng.choice(values[k])) for k in keys)
        return "torch.{}(x{}{})".format(name, fill, kw)
    if kind == 1:
        name = rng.choice(("sum", "mean", "amax", "prod", "argmax", "std", "logsumexp"))
        keys = rng.sample(("dim", "keepdim", "dtype", "axis", "keepdims", "out", "bad"), rng.randrange(0, 4))
        values = {"dim": DIMS, "keepdim": BOOLS, "dtype": DTYPES, "axis": DIMS, "keepdims": BOOLS,
                  "out": ("None",), "bad": ("0",)}
        kw = ", ".join("{}={}".format(k, rng.choice(values[k])) for k in keys)
        if rng.random() < 0.5:
            return "x.{}({})".format(name, kw)
        return "torch.{}(x{}{})".format(name, ", " if kw else "", kw)
    if kind == 2:
        name = rng.choice(("softmax", "log_softmax", "cumsum"))
        first = rng.choice(("", "1, ", "0, "))
        keys = rng.sample(("dim", "dtype", "other"), rng.randrange(0, 3))
        values = {"dim": DIMS, "dtype": DTYPES, "other": ("1",)}
        kw = ", ".join("{}={}".format(k, rng.choice(values[k])) for k in keys)
        return "x.{}({}{})".format(name, first, kw)
    if kind == 3:
        keys = rng.sample(("dtype", "device", "copy", "non_blocking", "memory_format", "other"), rng.randrange(0, 4))
        values = {"dtype": DTYPES, "device": ("'cpu'", "None", "torch.device('cpu')"), "copy": BOOLS,
                  "non_blocking": BOOLS, "memory_format": FORMATS, "other": ("x",)}
        first = rng.choice(("", "torch.float64, ", "'cpu', "))
        kw = ", ".join("{}={}".format(k, rng.choice(values[k])) for k in keys)
        return "x.to({}{})".format(first, kw)
    if kind == 4:
        name = rng.choice(("clone", "contiguous", "type", "float", "double"))
        key = rng.choice(("memory_format", "dtype", "non_blocking", "nope"))
        values = {"memory_format": FORMATS, "dtype": DTYPES + ("'torch.DoubleTensor'",), "non_blocking": BOOLS,
                  "nope": ("1",)}
        return "x.{}({}={})".format(name, key, rng.choice(values[key]))
    if kind == 5:
        # The operand itself by keyword: torch's functions spell it `input`.
        call = rng.choice(("neg(input=x)", "clamp(input=x, min=0)", "pow(input=x, exponent=2)",
                           "eq(input=x, other=x)", "max(input=x, dim=0)", "where(x > 1, input=x, other=x)",
                           "where(condition=x > 1, input=x, other=2.0)", "masked_fill(input=x, mask=x > 1, value=1.0)",
                           "sum(input=x, dim=0)", "neg(self=x)", "neg(x, input=x)", "cat(tensors=[x, x])",
                           "addmm(input=x, mat1=x, mat2=x.mT)", "clamp(input=x, max=x, min=None)",
                           "pow(self=2, exponent=x)", "pow(input=2, exponent=x)",
                           "where(x > 1, self=2.0, other=x)"))
        return "torch." + call
    name = rng.choice(("add", "sub", "mul", "clamp", "transpose"))
    args = {"add": ("other", "alpha"), "sub": ("other", "alpha"), "mul": ("other",), "clamp": ("min", "max"),
            "transpose": ("dim0", "dim1")}[name]
    given = rng.randrange(0, len(args) + 1)
    positional = ", ".join(rng.choice(("x", "1", "2.5", "0")) for _ in range(given))
    keys = rng.sample(args + ("input",), rng.randrange(0, len(args) + 1))
    kw = ", ".join("{}={}".format(k, rng.choice(("x", "1", "2.5", "0", "None"))) for k in keys)
    joined = ", ".join(p for p in (positional, kw) if p)
    return "torch.{}(x{}{})".format(name, ", " if joined else "", joined)


def programs(seed, count):
    rng = random.Random(seed)
    return [(rng.choice(OPERANDS), draw(rng)) for _ in range(count)]


PROGRAMS = programs(SEED, COUNT)

# Differences the draws find, kept as strict expected failures until mended:
# a half softmax along a dim that is not the last rounds its quotients
# otherwise than upstream (x.half().softmax(0) too, with no keyword at all).
# Upstream's deprecated add(input, alpha, other) form is not served here.
KNOWN = {i: "upstream's deprecated add/sub(input, alpha, other) form" for i, (_, expr) in enumerate(PROGRAMS)
         if re.fullmatch(r"torch\.(add|sub)\(x, (1|2\.5|0), other=(x|1|2\.5|0)\)", expr)}

RUNNER = r'''
import json, warnings
warnings.simplefilter("ignore")
import torch

def describe(r):
    if isinstance(r, torch.Tensor):
        values = [v.hex() if isinstance(v, float) else v for v in r.detach().flatten().tolist()]
        if "empty_like" in EXPR or "rand_like" in EXPR:
            values = None
        return [str(r.dtype), list(r.shape), list(r.stride()), r.requires_grad, values]
    return ["py", type(r).__name__, repr(r)]

out = []
for operand, EXPR in PROGRAMS:
    try:
        x = eval(operand)
        out.append(describe(eval(EXPR)))
    except Exception as e:
        out.append(["exc", type(e).__name__, str(e)[:300]])
print(json.dumps(out))
'''


@pytest.fixture(scope="module")
def answers():
    return ours_and_oracle_json("PROGRAMS = {!r}\n".format(PROGRAMS) + RUNNER)


def kind_of(mine, want):
    if mine[0] == "exc" and any(w in mine[2] for w in REFUSED_BY_NAME):
        return "refused-by-name"
    if mine[0] == "exc" or want[0] == "exc":
        return "both-refuse" if mine[:2] == want[:2] else "different"
    if mine == want:
        return "equal"
    return "different"


def test_generated_keyword_calls_reach_every_class_of_answer(answers):
    kinds = [kind_of(a, b) for a, b in zip(*answers)]
    assert kinds.count("equal") > COUNT // 4
    assert kinds.count("both-refuse") > 40


@pytest.mark.parametrize("index", [
    pytest.param(i, id="{}-{}".format(i, p[1][:40]),
                 marks=[pytest.mark.xfail(strict=True, reason=KNOWN[i])] if i in KNOWN else [])
    for i, p in enumerate(PROGRAMS)])
def test_generated_keyword_call_matches_upstream(answers, index):
    mine, want = answers[0][index], answers[1][index]
    kind = kind_of(mine, want)
    assert kind != "different", "{}\nours:     {}\nupstream: {}".format(PROGRAMS[index], mine, want)


# The draws' keyword differences, shrunk: requires_grad is a bool or None,
# never a truth value (1, 0, 1.0 refuse) in the resolver's functions, the
# random _like factories and torch.tensor; Python's bool, int and float name
# a dtype in Tensor.to (by position or keyword, beside a device) and in
# softmax's dtype=; rand_like takes pin_memory; a member takes no out=, not
# even None, where the torch function drops out=None.
REPRODUCERS = [
    "torch.ones_like(torch.zeros(2), requires_grad=1)", "torch.full_like(torch.zeros(2), 7, requires_grad=0)",
    "torch.zeros(2, requires_grad=1.0)", "torch.tensor(2.0, requires_grad=1)",
    "torch.rand_like(torch.zeros(2), requires_grad=1, memory_format=torch.contiguous_format)",
    "torch.randn(2, requires_grad=1)",
    "torch.arange(6.).reshape(2, 3).to('cpu', dtype=int)", "torch.arange(6.).reshape(2, 3).t().to('cpu', float)",
    "torch.arange(6.).reshape(2, 3).to(bool)", "torch.arange(6).to(dtype=float, memory_format=None)",
    "torch.tensor(2.5).softmax(0, dtype=bool)", "torch.arange(6.).reshape(2, 3).log_softmax(1, dtype=float)",
    "torch.tensor([1, 2]).softmax(0, int)",
    "torch.rand_like(torch.zeros(2, 3), pin_memory=None, layout=None).mul(0)",
    "torch.arange(6).sum(out=None)", "torch.arange(6).reshape(2, 3).sum(out=None, dim=None)",
    "torch.arange(6.).mean(out=None, dim=0)", "torch.sum(torch.arange(6).reshape(2, 3), out=None, dim=None)",
]


reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)
