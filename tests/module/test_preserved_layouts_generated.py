"""A fixed-seed generated comparison with upstream of the layout a result
takes from its input when it keeps the input's memory format (clone, the
*_like factories, a dtype conversion, flip, sort, argsort) and of the running
sums, whose results are row-major.

Inputs are views of every rank up to four whose sizes include 0 and 1,
reached through steps, transposes, permutations, expansions, narrowings and
channels-last copies, so that the odd strides a dimension of size 0 or 1 may
carry (which upstream keeps when the view is otherwise dense) are met in
every rank, the first included. The result's shape, strides and values (for
the results with defined values) must be upstream's, or both sides must
refuse with the same exception type.

A second generated comparison lays out element-wise results (sums,
products, differences, where) on CPU and meta operands of mixed layouts,
dtypes and ranks, Python numbers among them: dtype, shape and strides must
be upstream's on both devices."""
from conftest import ours_and_oracle_json
from program_draws import family_count

SEED, COUNT = 20261214, family_count(500)

GENERATOR = r'''
import random
rng = random.Random(SEED)

def view_text():
    rank = rng.choice([1, 1, 2, 2, 3, 4])
    sizes = [rng.choice([0, 1, 1, 2, 3]) for _ in range(rank)]
    steps = []
    for _ in range(rng.choice([1, 2, 2, 3])):
        k = rng.random()
        if k < 0.3:
            steps.append("x = x[%s]" % ", ".join("::%d" % rng.choice([1, 2, 3]) for _ in range(rank)))
        elif k < 0.5 and rank >= 2:
            a, b = rng.sample(range(rank), 2)
            steps.append("x = x.transpose(%d, %d)" % (a, b))
        elif k < 0.6:
            p = list(range(rank))
            rng.shuffle(p)
            steps.append("x = x.permute(%s)" % ", ".join(map(str, p)))
        elif k < 0.75:
            d = rng.randrange(rank)
            steps.append("x = x[%s0:%d]" % (":, " * d, rng.choice([0, 1, 1])))
        elif k < 0.88:
            d = rng.randrange(rank)
            steps.append("x = x[%s0:1].expand(*[%d if i == %d else s for i, s in enumerate(x.shape)])"
                         % (":, " * d, rng.choice([0, 1, 2, 3]), d))
        elif rank == 4:
            steps.append("x = x.contiguous(memory_format=torch.channels_last)")
        else:
            steps.append("x = x[%s]" % ", ".join("%d:" % rng.choice([0, 1]) for _ in range(rank)))
    return "x = torch.arange(%d.).remainder(7).reshape(%r)\n%s\n" % (
        max(1, __import__("math").prod(sizes)), sizes, "\n".join(steps)) if 0 not in sizes else \
        "x = torch.zeros(%r)\n%s\n" % (sizes, "\n".join(steps))

OPS = [
    ("x.clone()", True), ("x.clone(memory_format=torch.preserve_format)", True), ("torch.empty_like(x)", False),
    ("torch.zeros_like(x)", True), ("torch.ones_like(x, dtype=torch.int64)", True), ("torch.full_like(x, 2.5)", True),
    ("torch.rand_like(x)", False), ("x.to(torch.float64)", True), ("x.to(torch.float16)", True), ("x.int()", True),
    ("x.flip(0)", True), ("x.flip(-1)", True), ("x.sort(0).values", True), ("x.sort(-1, stable=True).indices", True),
    ("x.argsort(dim=-1, stable=True)", True), ("x.cumsum(0)", True), ("x.cumprod(-1)", True),
]

programs = []
for _ in range(COUNT):
    op, with_values = rng.choice(OPS)
    programs.append([view_text() + "out = " + op, with_values])
'''

RUNNER = r'''
import json, torch

def run(program, with_values):
    ns = {"torch": torch}
    try:
        exec(program, ns)
    except Exception as e:
        return ["exc", type(e).__name__, str(e)[:120]]
    r, x = ns["out"], ns["x"]
    return [list(r.shape), list(r.stride()), r.flatten().tolist() if with_values else None, list(x.stride())]

print(json.dumps([programs, [run(p, v) for p, v in programs]]))
'''


def test_generated_preserved_layouts_match_upstream():
    code = "SEED = %d\nCOUNT = %d\n" % (SEED, COUNT) + GENERATOR + RUNNER
    (programs, ours), (_, theirs) = ours_and_oracle_json(code)
    assert len(programs) == COUNT
    assert sum(o[0] != "exc" for o in theirs) > COUNT * 3 // 4
    # A view of an empty tensor may carry other strides here than upstream's
    # (this system's views of a tensor without elements step over an empty
    # dimension by 0); what a result makes of its input is compared where the
    # inputs agree.
    inputs_differ = [(p[0], a, b) for p, a, b in zip(programs, ours, theirs)
                     if a[0] != "exc" and b[0] != "exc" and a[3] != b[3]]
    assert all(0 in a[0] for _, a, _ in inputs_differ), inputs_differ
    assert len(inputs_differ) < COUNT // 10
    differ = [(p[0], a, b) for p, a, b in zip(programs, ours, theirs)
              if (a[:2] != b[:2] if "exc" in (a[0], b[0]) else a[3] == b[3] and a != b)]
    assert not differ, "%d of %d differ:\n%s" % (
        len(differ), COUNT, "\n\n".join("%s\nours:     %s\nupstream: %s" % d for d in differ[:12]))


ELEMENTWISE_COUNT = family_count(600)

# Element-wise results laid out after their operands, on CPU and on meta:
# operands of three ranks reached by transposes, steps, permutations,
# expansions and size-1 dimensions of odd strides, missing leading
# dimensions and zero-dimensional tensors, in dtypes that promote (a value
# operand of another dtype is copied in its own memory format first), Python
# numbers among the operands, and where with a condition of another layout.
ELEMENTWISE_GENERATOR = r'''
import random
rng = random.Random(SEED)
LAYOUTS = [
    "torch.zeros(2, 3, 1, dtype={d}, device={v}).transpose(-1, -2)",
    "torch.zeros(2, 1, 3, dtype={d}, device={v})",
    "torch.zeros(2, 2, 6, dtype={d}, device={v})[:, :1, ::2]",
    "torch.zeros(3, 1, 2, dtype={d}, device={v}).permute(2, 1, 0)",
    "torch.zeros(1, 1, 3, dtype={d}, device={v}).expand(2, 1, 3)",
    "torch.zeros(2, 3, dtype={d}, device={v})[:, None, :]",
    "torch.zeros(6, dtype={d}, device={v})[::2]",
    "torch.zeros(1, 3, dtype={d}, device={v})",
    "torch.zeros(3, 2, dtype={d}, device={v}).t()",
    "torch.zeros((), dtype={d}, device={v})",
]
DTYPES = ["torch.float32", "torch.float32", "torch.float64", "torch.int8", "torch.int64", "torch.float16"]
NUMBERS = ["2", "2.5", "True"]

def operand():
    return rng.choice(LAYOUTS).replace("{d}", rng.choice(DTYPES))

programs = []
for _ in range(COUNT):
    a, b = operand(), operand() if rng.random() < 0.8 else rng.choice(NUMBERS)
    k = rng.random()
    if k < 0.5:
        expr = "%s %s %s" % ((a, rng.choice("+*"), b) if rng.random() < 0.8 else (b, rng.choice("+*"), a))
    elif k < 0.7:
        expr = "torch.sub(%s, %s)" % (a, b)
    else:
        c = rng.choice(LAYOUTS).replace("{d}", "torch.bool")
        expr = "torch.where(%s, %s, %s)" % (c, a, b)
    programs.append(expr)
'''

ELEMENTWISE_RUNNER = r'''
import json, torch

def run(expr, device):
    try:
        r = eval(expr.replace("{v}", repr(device)), {"torch": torch})
    except Exception as e:
        return ["exc", type(e).__name__]
    return [str(r.dtype), list(r.shape), list(r.stride())]

print(json.dumps([programs, [[run(p, "cpu"), run(p, "meta")] for p in programs]]))
'''


def test_generated_elementwise_layouts_match_upstream():
    code = "SEED = %d\nCOUNT = %d\n" % (SEED, ELEMENTWISE_COUNT) + ELEMENTWISE_GENERATOR + ELEMENTWISE_RUNNER
    (programs, ours), (_, theirs) = ours_and_oracle_json(code)
    assert len(programs) == ELEMENTWISE_COUNT
    assert sum(t[0][0] != "exc" for t in theirs) > ELEMENTWISE_COUNT // 2
    differ = [(p, device, a, b) for p, o, t in zip(programs, ours, theirs)
              for device, a, b in zip(("cpu", "meta"), o, t) if a != b]
    assert not differ, "%d of %d differ:\n%s" % (
        len(differ), ELEMENTWISE_COUNT, "\n\n".join("%s on %s\nours:     %s\nupstream: %s" % d for d in differ[:12]))


CONVERSION_COUNT = family_count(800)

# Element-wise results whose operands are converted before the result is laid
# out: operands of different dtypes (the one not of the computed dtype is
# copied in its own memory format), integral and bool operands of a true
# division (both copied to a floating dtype) and of the float-valued unary
# functions, over operands with expanded dims (0 strides leading, inner and
# in the middle, an expanded transpose), steps, permutations and size-1 dims
# of odd strides, Python numbers and zero-dimensional tensors among them, on
# the CPU: dtype, shape and strides must be upstream's, or both sides refuse
# with one exception type; names our tables do not list refuse by name.
CONVERSION_GENERATOR = r'''
import random
rng = random.Random(SEED)
# Operand layouts of up to three dims (the result's shape is (2, 2, 3) or a
# broadcast part of it): transposed, permuted, stepped, expanded (0 strides
# leading, inner and in the middle), size-1 dims of odd strides, missing
# leading dims and zero-dimensional tensors.
LAYOUTS = [
    "torch.ones(2, 3, 1, dtype={d}, device={v}).transpose(-1, -2)",
    "torch.ones(2, 1, 3, dtype={d}, device={v})",
    "torch.ones(2, 2, 6, dtype={d}, device={v})[:, :1, ::2]",
    "torch.ones(2, 2, 6, dtype={d}, device={v})[:, :, ::2]",
    "torch.ones(3, 2, 2, dtype={d}, device={v}).permute(2, 1, 0)",
    "torch.ones(3, 1, 2, dtype={d}, device={v}).permute(2, 1, 0)",
    "torch.ones(1, 1, 3, dtype={d}, device={v}).expand(2, 1, 3)",
    "torch.ones(1, 1, 3, dtype={d}, device={v}).expand(2, 2, 3)",
    "torch.ones(2, 1, 3, dtype={d}, device={v}).expand(2, 2, 3)",
    "torch.ones(2, 2, 1, dtype={d}, device={v}).expand(2, 2, 3)",
    "torch.ones(3, 1, 2, dtype={d}, device={v}).permute(2, 1, 0).expand(2, 2, 3)",
    "torch.ones(2, 3, dtype={d}, device={v})[:, None, :]",
    "torch.ones(2, 3, dtype={d}, device={v}).t()[:, None, :].transpose(0, 2)",
    "torch.ones(3, dtype={d}, device={v}).expand(2, 3)",
    "torch.ones(2, 1, dtype={d}, device={v}).expand(2, 3)",
    "torch.ones(6, dtype={d}, device={v})[::2]",
    "torch.ones(1, 3, dtype={d}, device={v})",
    "torch.ones(3, 2, dtype={d}, device={v}).t()",
    "torch.ones(3, 4, dtype={d}, device={v})[:, ::2].t()",
    "torch.ones(2, 2, 3, dtype={d}, device={v})",
    "torch.ones((), dtype={d}, device={v})",
    "torch.ones((), dtype={d}, device={v}).expand(2, 3)",
]
DTYPES = ["torch.float32", "torch.float32", "torch.float64", "torch.float16", "torch.int8", "torch.int16",
          "torch.int16", "torch.int32", "torch.int64", "torch.uint8", "torch.bool"]
NUMBERS = ["2", "2.5", "True", "-3"]
BINARY = ["{a} + {b}", "{a} * {b}", "{a} - {b}", "{a} / {b}", "torch.div({a}, {b})", "torch.sub({a}, {b}, alpha=2)",
          "{a} // {b}", "{a} % {b}", "torch.fmod({a}, {b})", "{a} ** {b}", "torch.maximum({a}, {b})",
          "{a} < {b}", "torch.eq({a}, {b})", "torch.logical_and({a}, {b})", "{a} & {b}",
          "torch.div({a}, {b}, rounding_mode='trunc')", "torch.div({a}, {b}, rounding_mode='floor')",
          "torch.clamp({a}, {b})", "torch.where({c}, {a}, {b})", "torch.where({c}, {a}, {b})"]
UNARY = ["torch.sin({a})", "torch.exp({a})", "torch.sqrt({a})", "torch.sigmoid({a})", "torch.reciprocal({a})",
         "torch.neg({a})", "torch.abs({a})", "torch.sign({a})", "torch.rsqrt({a})", "torch.tanh({a})"]

def operand():
    return rng.choice(LAYOUTS).replace("{d}", rng.choice(DTYPES))

programs = []
for _ in range(COUNT):
    a = operand()
    if rng.random() < 0.2:
        expr = rng.choice(UNARY).format(a=a)
    else:
        b = operand() if rng.random() < 0.8 else rng.choice(NUMBERS)
        form = rng.choice(BINARY)
        # A number % a tensor is an overload our tables do not list.
        if rng.random() < 0.2 and not (form.startswith("{a} %") and b in NUMBERS):
            a, b = b, a
        c = rng.choice(LAYOUTS).replace("{d}", "torch.bool")
        expr = form.format(a=a, b=b, c=c)
    programs.append(expr)
'''

CONVERSION_RUNNER = r'''
import json, torch

def run(expr):
    try:
        r = eval(expr.replace("{v}", "'cpu'"), {"torch": torch})
    except Exception as e:
        return ["exc", type(e).__name__, str(e)[:200]]
    return [str(r.dtype), list(r.shape), list(r.stride())]

print(json.dumps([programs, [run(p) for p in programs]]))
'''


def test_generated_converted_operand_layouts_match_upstream():
    code = "SEED = %d\nCOUNT = %d\n" % (SEED, CONVERSION_COUNT) + CONVERSION_GENERATOR + CONVERSION_RUNNER
    (programs, ours), (_, theirs) = ours_and_oracle_json(code)
    assert len(programs) == CONVERSION_COUNT
    named = [o for o in ours if o[:2] == ["exc", "NotImplementedError"]]
    assert len(named) < CONVERSION_COUNT // 10
    assert sum(t[0] != "exc" for t in theirs) > CONVERSION_COUNT * 3 // 4
    differ = [(p, a, b) for p, a, b in zip(programs, ours, theirs)
              if (a[:2] != b[:2] if "exc" in (a[0], b[0]) else a != b) and a not in named]
    assert not differ, "%d of %d differ:\n%s" % (
        len(differ), CONVERSION_COUNT, "\n\n".join("%s\nours:     %s\nupstream: %s" % d for d in differ[:12]))
