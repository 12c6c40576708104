"""A fixed-seed generated comparison over tensors the engine splits among
its worker threads (parallel_programs.py): element-wise unary, binary and
ternary maps with broadcasting and type promotion, reductions along each
dimension and dimension lists, running reductions, softmax, the layer,
group, batch and RMS normalisations, matrix products and convolutions,
copies and casts between dtypes and layouts, index operations, sorting and
top-k on long rows, seeded random fills, and gradients of several of these;
at sizes around the engine's split points, over transposed, stepped,
expanded, offset and channels-last views and views of nine to nineteen
dimensions whose joint walk does not merge into a few runs, with NaN,
infinities, huge and tiny values and integer limits at the chunk boundaries.

Each program runs on ours at one, three and eight threads, and must give
the same bits at every count (a result never depends on the thread count).
The one-thread result must carry upstream's dtype, shape and strides, and
upstream's values: bit for bit where upstream's kernel is exact (integers,
comparisons, extrema, copies, index operations, sorting, random streams),
within the dtype's tolerance elsewhere; or upstream's exception type. Names
and overloads our tables do not list refuse by name, and the tape lacks
some derivative rules; those are counted apart."""
import atexit
import shutil
import tempfile

import numpy as np
import pytest

from conftest import generated_comparison, reproducer_comparison
from parallel_programs import programs, script
from program_draws import NO_RULE, REFUSED_BY_NAME, family_count

pytestmark = pytest.mark.xdist_group("parallel_generated")

SEED, COUNT = 20261214, family_count(600)
PROGRAMS = programs(SEED, COUNT)
DIR = tempfile.mkdtemp(prefix="parallel-generated-")
atexit.register(shutil.rmtree, DIR, True)

# Relative tolerance per dtype, and an absolute one of that many units of an
# eighth of the result's largest finite magnitude (sums over long rows
# cancel, and are added in an order of their own).
TOLERANCE = {"torch.float64": 1e-10, "torch.float32": 2e-5, "torch.complex64": 2e-5,
             "torch.float16": 2e-3, "torch.bfloat16": 1.6e-2}
# The tape's wording for a derivative it does not hold.
TAPE_REFUSALS = (NO_RULE, "has a different derivative from the exact one")
RAW = {"torch.float16": np.int16, "torch.bfloat16": np.int16, "torch.float32": np.int32, "torch.float64": np.int64,
       "torch.complex64": np.int32, "torch.bool": np.uint8, "torch.uint8": np.uint8, "torch.int8": np.int8,
       "torch.int16": np.int16, "torch.int32": np.int32, "torch.int64": np.int64}


def floats(dtype, raw):
    """A result's bit patterns as the floats they hold (float64), or None
    for an integer or bool dtype."""
    if dtype == "torch.float16":
        return raw.view(np.float16).astype(np.float64)
    if dtype == "torch.bfloat16":
        return (raw.view(np.uint16).astype(np.uint32) << 16).view(np.float32).astype(np.float64)
    if dtype in ("torch.float32", "torch.complex64"):
        return raw.view(np.float32).astype(np.float64)
    if dtype == "torch.float64":
        return raw.view(np.float64)
    return None


def values_alike(dtype, mine, want, exact, gradient):
    """Whether two files of a dtype's bit patterns hold the same values: the
    same bits (any NaN for a NaN) when exact, else within the dtype's
    tolerance (NaN for NaN, the infinities exactly)."""
    a, b = np.fromfile(mine, dtype=RAW[dtype]), np.fromfile(want, dtype=RAW[dtype])
    if a.shape != b.shape:
        return False
    x, y = floats(dtype, a), floats(dtype, b)
    if x is None:
        return bool(np.array_equal(a, b))
    nan = np.isnan(x)
    if not np.array_equal(nan, np.isnan(y)):
        return False
    if exact:
        return bool(np.array_equal(a[~nan], b[~nan]))
    x, y = x[~nan], y[~nan]
    inf = np.isinf(x) | np.isinf(y)
    if not np.array_equal(x[inf], y[inf]):
        return False
    x, y = x[~inf], y[~inf]
    rel = TOLERANCE[dtype]
    top = float(np.abs(y).max()) if y.size else 0.0
    absolute = rel * top / 8 + (rel if gradient else 0.0)
    return bool(np.all(np.abs(x - y) <= absolute + rel * np.maximum(np.abs(x), np.abs(y))))


def size1_only(a, b):
    keep = [k for k, n in enumerate(a[1]) if n != 1]
    return a[:2] == b[:2] and [a[2][k] for k in keep] == [b[2][k] for k in keep]


def classify(program, ours, theirs):
    """thread-dependent | equal | both-refuse | refused-by-name | no-rule |
    size1-strides | different."""
    (head, mine, differs), (their_head, want, _) = ours, theirs
    if differs:
        return "thread-dependent"
    if head[0] == "exc" and any(w in head[2] for w in REFUSED_BY_NAME):
        return "refused-by-name"
    if head[0] == "exc" and any(w in head[2] for w in TAPE_REFUSALS) and their_head[0] != "exc":
        return "no-rule"
    if head[0] == "exc" or their_head[0] == "exc":
        return "both-refuse" if head[:2] == their_head[:2] else "different"
    if len(mine) != len(want):
        return "different"
    exact = program.startswith("# exact")
    kind, gradient = "equal", False
    for a, b in zip(mine, want):
        if a[0] == "py" or b[0] == "py":
            if a != b:
                return "different"
            gradient = gradient or a == ["py", "'grad'"]
            continue
        if not values_alike(a[0], a[3], b[3], exact, gradient):
            return "different"
        if a[:3] != b[:3]:
            if not size1_only(a, b):
                return "different"
            kind = "size1-strides"
    return kind


(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_parallel_program_matches_upstream) = generated_comparison(
    PROGRAMS, lambda ps: script(ps, DIR), classify,
    ("equal", "both-refuse", "refused-by-name", "no-rule", "size1-strides"),
    COUNT // 2, 1,
    lambda p: next(l for l in p.splitlines() if l.startswith(("out =", "r =")))[:40], portable=True)


# Shrunk from calls over views of many dimensions: two-operand element-wise
# maps whose operands' joint walk cannot merge into eight runs of dimensions
# (permuted views of ten and more dimensions, a reversed one against a
# contiguous one), on both sides of the chunk grid's split.
P10 = "torch.arange(1024.).reshape((2,) * 10).permute(*range(9, -1, -1))"
P19 = "torch.arange(524288.).reshape((2,) * 19).permute(*range(18, -1, -1))"
C10 = "torch.arange(1024.).reshape((2,) * 10).neg()"
REPRODUCERS = [
    f"{P10} + {C10}",
    f"{P10} > {C10}",
    f"torch.maximum({P10}, {C10})",
    f"{P10}.long() * {C10}.long()",
    f"{P10}.long() // 3 - {C10}.int()",
    f"torch.remainder({P10}, {C10} - 1)",
    f"{P10}.clone().add_({C10}, alpha=2)",
    f"{P19} - {P19}.contiguous() * 0.5",
    f"({P19} == {P19}.flip(0)).sum()",
    f"{P10}.reshape((2,) * 10).expand(3, *(2,) * 10).transpose(0, 10) * {C10}.expand(3, *(2,) * 10).transpose(0, 10)",
]

reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)
