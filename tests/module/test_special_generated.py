"""A fixed-seed generated comparison with upstream of the special functions
and statistics at the edges of their domains (special_programs.py): erf,
erfinv, i0, sinc, expm1 and sigmoid as functions, methods, in-place and out=
forms; the torch.special namespace; softmax, log_softmax and logsumexp over
rows of infinities and NaN; var, std and var_mean with every correction;
diff with n, prepend and append; histc with its bounds; fmod and remainder
with negative, zero, infinite and extreme divisors; over float, half,
integer and bool dtypes, empty and size-1 shapes and strided layouts, with
gradients at those points.

Each program runs on both sides; the result must carry upstream's dtype,
shape, strides and values (bit for bit for the exact families: diff of
integers, histc's counts, fmod; within units in the last place of the
dtype for the rest, of about one for the sums that cancel), hand back the
receiver or out= tensor as upstream does, and give upstream's gradients; or
both sides refuse with the same exception type. Names and overloads our
tables do not list refuse by name, and the tape has no derivative rule for
some functions: those are counted apart."""
import math
import re

from conftest import generated_comparison, reproducer_comparison
from elementwise_programs import answer_kind
from program_draws import REFUSED_BY_NAME, family_count, size1_strides_only, values_within
from special_programs import programs, script

SEED, COUNT = 20261215, family_count(600)
PROGRAMS = programs(SEED, COUNT)
NO_RULE = ("torch._C tape: no derivative rule for", "only the exact one is written here")
# Families whose results are sums whose terms cancel (a moment, a normalising
# sum, a difference of floats): compared within units of the largest magnitude.
SUMS = ("var", "std", "var_mean", "softmax", "log_softmax", "logsumexp", "remainder", "%")
# Families compared within units of one: upstream's bfloat16 and float16 erf
# is accurate to those (erf(1e-20) is 0 there).
UNIT = ("erf",)
ULPS = 8
TOLERANCE = {"torch.float64": 2.3e-16, "torch.float32": 1.2e-7, "torch.float16": 9.8e-4, "torch.bfloat16": 7.9e-3,
             "torch.complex64": 1.2e-7}
LEAST = {"torch.float64": 5e-324, "torch.float32": 1.5e-45, "torch.float16": 6e-8, "torch.bfloat16": 9.2e-41,
         "torch.complex64": 1.5e-45}



def same_tensor(a, b, exact, summed, least=0.0, coarsest="torch.float64"):
    """Two described tensors (or sequences of them) alike: dtype, shape,
    strides, and values bit for bit or within ULPS of the dtype, or of
    `coarsest` where that is coarser (a result computed in it); of the
    largest finite magnitude, and at least of `least`, where `summed`."""
    if a[0] == "seq" and b[0] == "seq":
        return len(a[2]) == len(b[2]) and all(same_tensor(x, y, exact, summed, least, coarsest)
                                              for x, y in zip(a[2], b[2]))
    if a[0] == "py" or b[0] in ("py", "seq") or a[:3] != b[:3]:
        return a == b
    if a[3] == b[3] or exact or a[0] not in TOLERANCE:
        return a[3] == b[3]
    rel = ULPS * max(TOLERANCE[a[0]], TOLERANCE.get(coarsest, 0.0))
    scale = max((abs(float(v)) for v in b[3] if math.isfinite(float(v))), default=0.0) if summed else 0.0
    return values_within(a[3], b[3], rel, rel * max(scale, least) + ULPS * LEAST[a[0]])


def magnitude(program):
    """The largest finite magnitude among the numbers a program writes out:
    a sum of terms that cancel is as precise as its largest term."""
    nums = [abs(float(v)) for v in re.findall(r"(?<![\w.])-?\d+\.?\d*(?:e[-+]?\d+)?", program)]
    return max((v for v in nums if math.isfinite(v)), default=0.0)


def named(r):
    return isinstance(r, list) and r[:1] in (["exc"], ["harness"]) and any(w in r[2] for w in REFUSED_BY_NAME)


def classify(program, mine, want):
    """equal | both-refuse | refused-by-name | no-rule | size1-strides | different."""
    call = program.splitlines()[-1]
    name = "%" if " % " in call else re.search(r"(?:functional|special|torch|a)\.(\w+?)_?\(", call).group(1)
    integral = not any(f in program for f in ("float", "torch.bfloat16", "complex"))
    exact = name in ("histc", "fmod") or (name == "diff" and integral)

    # A gradient through a dtype= conversion is as precise as that dtype.
    coarsest = "torch." + m.group(1) if (m := re.search(r"dtype=torch\.(\w+)", call)) else "torch.float64"

    def alike(a, b, gradient):
        ex, summed = exact and not gradient, gradient or name in SUMS or name == "diff"
        least = 1.0 if name in UNIT else magnitude(program) if name in SUMS else 0.0

        def same(x, y):
            return same_tensor(x, y, ex, summed or name in UNIT, least, coarsest if gradient else "torch.float64")
        if same(a, b):
            return "equal"
        return "size1-strides" if size1_strides_only(a, b, same) else "different"

    return answer_kind(mine, want, alike, named, NO_RULE)


# Programs whose difference is known and not yet mended (index: why).
KNOWN = {}

(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_special_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify,
    ("equal", "both-refuse", "refused-by-name", "no-rule"),
    COUNT // 4, 20,
    lambda p: p.splitlines()[-1][6:46],
    known=KNOWN)


# The generated calls' differences, shrunk: diff with n=0 is its input, but
# the prepend and append tensors it is given are checked first (their rank,
# their shape outside a valid dim); histc refuses a range that widening by
# one cannot part for integer and half inputs; a float32 or float64 one
# moves such an edge to its neighbouring value (a power of two lands a third
# of the way up), and checks the widened edges are finite.
M = "torch.arange(6.).reshape(2, 3)"
REPRODUCERS = [
    f"torch.diff({M}, n=0, prepend=torch.ones(3, 1))",
    f"torch.diff({M}, n=0, append=torch.ones(2))",
    f"torch.diff({M}, n=0, dim=5, prepend=torch.ones(2, 1))",
    f"torch.diff({M}, n=0, dim=5)",
    f"torch.diff({M}.t(), n=0, prepend=torch.ones(3, 1, dtype=torch.int8))",
    f"torch.diff({M}, n=0, prepend=torch.ones(2, 1), append=torch.ones(1, 3))",
    "torch.histc(torch.tensor([1e30]).bfloat16(), 4)",
    "torch.histc(torch.tensor([-2**63]), 4)",
    "torch.histc(torch.tensor([2**62]), bins=7, min=0, max=0)",
    "torch.histc(torch.tensor([5]), 4)",
    "torch.histc(torch.tensor([512.]).bfloat16(), 4)",
    *(f"torch.histc(torch.tensor([{v}], dtype=torch.{d}), {b})" for v, d, b in (
        ("1e30", "float64", 10), ("1e30", "float32", 7), ("2.**24", "float32", 4), ("2.**53", "float64", 100),
        ("-2.**54", "float64", 6), ("3 * 2.**53", "float64", 12), ("float('inf')", "float32", 4),
        ("float('-inf')", "float64", 4))),
    "torch.histc(torch.tensor([]), 4, 1e300, 1e300)",
    "torch.histc(torch.tensor([2.**24, 2.**24]), 3, 2.**24, 2.**24)",
]

reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)
