"""A fixed-seed generated comparison with upstream of computation in float16
and bfloat16: elementwise arithmetic with alpha and scalar operands (and the
promotions of mixed operands), addcmul/addcdiv/lerp, unary math, reductions
long and short, products, layer/group/RMS normalisation, convolutions,
pools and interpolation, losses, embedding_bag and one optimizer step, over
values near the dtype's largest, subnormals, NaN and infinities.

Values are compared in units in the last place of their dtype: upstream
computes these in float32 and rounds once, so a result of ours is equal
(bit for bit) or within one unit (a sum taken in another order); more is a
difference, as are a wrong infinity or NaN, dtype, shape, strides or
exception type. A refusal by name where upstream computes is counted apart,
as is a derivative rule the tape lacks."""
import math
import struct

from conftest import generated_comparison, oracle_has_native_half, reproducer_comparison
from half_programs import programs, script
from program_draws import NO_RULE, REFUSED_BY_NAME, family_count, size1_strides_only

SEED, COUNT = 20261214, family_count(600)
PROGRAMS = programs(SEED, COUNT)


def ordinal(x, dtype):
    """x's place among the values of `dtype` (adjacent values one apart)."""
    if dtype == "torch.float16":
        bits, sign = struct.unpack("<H", struct.pack("<e", x))[0], 1 << 15
    elif dtype == "torch.bfloat16":
        bits, sign = struct.unpack("<I", struct.pack("<f", x))[0] >> 16, 1 << 15
    elif dtype == "torch.float32":
        bits, sign = struct.unpack("<I", struct.pack("<f", x))[0], 1 << 31
    else:
        bits, sign = struct.unpack("<Q", struct.pack("<d", x))[0], 1 << 63
    return sign - bits if bits & sign else sign + bits


def ulps(dtype, xs, ys):
    """The largest distance in units in the last place between the values
    (NaN to NaN 0, NaN to a number infinite; bools and integers by value)."""
    if len(xs) != len(ys):
        return math.inf
    worst = 0
    for x, y in zip(xs, ys):
        if isinstance(x, bool) or isinstance(y, bool) or not dtype.startswith(("torch.float", "torch.bfloat")):
            worst = max(worst, 0 if x == y else math.inf)
        elif math.isnan(x) or math.isnan(y):
            worst = max(worst, 0 if math.isnan(x) and math.isnan(y) else math.inf)
        elif x == y:
            continue
        elif math.isinf(x) or math.isinf(y):
            return math.inf
        else:
            worst = max(worst, abs(ordinal(x, dtype) - ordinal(y, dtype)))
    return worst


def distance(ours, theirs):
    """The largest distance in units between two described results (None:
    both none), inf where they differ otherwise."""
    if ours is None or theirs is None:
        return 0 if ours is theirs else math.inf
    if ours[0] == "exc" or theirs[0] == "exc":
        return 0 if ours[:2] == theirs[:2] else math.inf
    if ours[0] == "seq" or theirs[0] == "seq":
        if ours[0] != theirs[0] or len(ours[1]) != len(theirs[1]):
            return math.inf
        return max((distance(a, b) for a, b in zip(ours[1], theirs[1])), default=0)
    if ours[0] == "py" or theirs[0] == "py":
        return 0 if ours == theirs else math.inf
    if ours[:3] != theirs[:3]:
        return math.inf
    return ulps(ours[0], ours[3], theirs[3])


# A derivative rule's own refusal of part of its domain (a window that does
# not tile, gelu's tanh approximation): upstream computes these gradients.
GRADIENT_SCOPE = ("gradient is implemented for", "gradient is implemented where", "only the exact one is written here")


def refused(r, words):
    return bool(r) and r[0] == "exc" and any(w in r[2] for w in words)


def classify(ours, theirs):
    """equal | within-1-ulp | both-refuse | refused-by-name | no-derivative-rule
    | gradient-scope | size-1-strides | different: the result first, then
    each gradient where both sides took one."""
    (mine, my_grads), (want, want_grads) = ours, theirs
    if refused(mine, REFUSED_BY_NAME):
        return "refused-by-name"
    if want[0] == "exc" or mine[0] == "exc":
        return "both-refuse" if mine[:2] == want[:2] else "different"
    if my_grads and refused(my_grads[0], REFUSED_BY_NAME):
        return "refused-by-name"
    if my_grads and refused(my_grads[0], (NO_RULE,)):
        return "no-derivative-rule"
    if my_grads and refused(my_grads[0], GRADIENT_SCOPE):
        return "gradient-scope"
    if (my_grads is None) != (want_grads is None) or (my_grads and len(my_grads) != len(want_grads)):
        return "different"
    pairs = [(mine, want)] + list(zip(my_grads or [], want_grads or []))
    worst = max(distance(a, b) for a, b in pairs)
    if worst == math.inf and all(size1_strides_only(a, b, lambda x, y: distance(x, y) <= 1) for a, b in pairs):
        return "size-1-strides"
    return "equal" if worst == 0 else "within-1-ulp" if worst <= 1 else "different"


# Programs whose difference is known and not yet mended (index: why).
PRODUCTS_NEAR_MAX = ("bfloat16 products of values near the largest: the float32 BLAS kernel sums overflowing "
                     "terms to an infinity where upstream's kernel gives NaN")
POOL_GRADIENT = ("avg_pool2d's float16/bfloat16 gradient: upstream adds each window's share into the input in "
                 "half precision, output cell by output cell; ours sums the overlaps wider and rounds once")
CONV_GRADIENT = "the half-precision convolution gradient rounds otherwise than upstream's (2 to 20 units)"
KNOWN = {
    7: PRODUCTS_NEAR_MAX, 553: PRODUCTS_NEAR_MAX, 196: PRODUCTS_NEAR_MAX, 373: PRODUCTS_NEAR_MAX,
    214: "mean of bfloat16 values near the largest: ours sums wider, upstream's float32 sum overflows to -inf",
    64: POOL_GRADIENT, 267: POOL_GRADIENT, 447: POOL_GRADIENT,
    315: CONV_GRADIENT, 568: CONV_GRADIENT,
    160: "softmax of 1000 float16 values with dtype=float32: the float32 path's sum order, 2 units of float32",
    556: "mse_loss's bfloat16 gradient near the largest value overflows in upstream's order of its products",
}
# Known where upstream's bfloat16 products take its own float32 kernel: on processors with native half
# arithmetic they take one that sums the overflowing terms to ours' infinity.
KNOWN_WHERE = {342: (PRODUCTS_NEAR_MAX, lambda: not oracle_has_native_half())}

# Upstream's half-precision kernels as on processors without native half arithmetic (portable_oracle_code):
# with it, upstream's oneDNN convolutions and activations round and carry infinities otherwise.
(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_half_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, lambda p, a, b: classify(a, b),
    ("equal", "within-1-ulp", "both-refuse", "refused-by-name", "no-derivative-rule", "gradient-scope",
     "size-1-strides"),
    COUNT // 3, COUNT // 120,
    lambda p: p.splitlines()[-1][6:40],
    known=KNOWN, portable=True, known_where=KNOWN_WHERE)


# The generated calls' differences, shrunk: float16 and bfloat16 rsqrt and
# the gradients of tanh, sigmoid, silu, gelu, rsqrt and layer_norm, which
# upstream computes in float32 and rounds once (sigmoid's float16 gradient
# after each of its two products); and fold, whose half-precision sums
# round after every addition, tap by tap; bit for bit.
G = ("(lambda f, x, *a: torch.autograd.grad(f(x, *a), x, torch.linspace(-2, 2, f(x, *a).numel())"
     ".reshape(f(x, *a).shape).to(x.dtype))[0])")
REPRODUCERS = [
    e.format(d=d, X=f"torch.linspace(-4, 4, 64, dtype=torch.{d}).requires_grad_()",
             P=f"torch.linspace(0.05, 7, 64, dtype=torch.{d})")
    for d in ("float16", "bfloat16")
    for e in ("torch.rsqrt({P})", G + "(torch.tanh, {X})", G + "(torch.sigmoid, {X})", G + "(F.silu, {X})",
              G + "(F.gelu, {X})", G + "(torch.rsqrt, {P}.requires_grad_())",
              G + "(lambda t: F.layer_norm(t, (16,), torch.linspace(0.5, 3, 16, dtype=torch.{d})), "
                  "torch.linspace(-4, 4, 64, dtype=torch.{d}).cos().reshape(4, 16).requires_grad_())")
] + [G + "(F.layer_norm, torch.linspace(-4, 4, 64, dtype=torch.bfloat16).reshape(4, 16).requires_grad_(), (16,))"] + [
    e.format(d=d) for d in ("float16", "bfloat16") for e in (
        "F.fold(torch.linspace(-3, 5, 162, dtype=torch.{d}).sin().reshape(1, 18, 9) * 7, (5, 5), 3)",
        "F.fold(torch.linspace(-3, 5, 324, dtype=torch.{d}).cos().reshape(36, 9) * 3, (6, 6), 3, padding=1, stride=2)")
] + [
    # A one-dimensional convolution's result is laid out channels-last when
    # its weight, or its input as it is when that is row-major, seen as the
    # (N, C, 1, L) tensor it unsqueezes to looks channels-last; in every
    # floating dtype (small integers: sums exact in any order).
    f"F.{f}((torch.arange({nx}) % 5 - 2).to(torch.{d}).reshape{x}, "
    f"(torch.arange({nw}) % 3 - 1).to(torch.{d}).reshape{w})"
    for d in ("float16", "bfloat16", "float32")
    for f, nx, x, nw, w in [
        ("conv1d", 6, "(1, 1, 6)", 4, "(2, 2, 1).transpose(1, 2)"),
        ("conv1d", 3, "(1, 3, 1).transpose(1, 2)", 2, "(2, 1, 1)"),
        ("conv1d", 36, "(2, 6, 3).transpose(1, 2)", 24, "(4, 3, 2)"),
        ("conv1d", 36, "(2, 3, 6)", 24, "(4, 2, 3).transpose(1, 2)"),
        ("conv1d", 12, "(1, 2, 6)", 16, "(2, 2, 4)[..., ::2]"),
        ("conv_transpose1d", 12, "(1, 2, 6)", 12, "(2, 2, 3).transpose(1, 2)"),
        ("conv_transpose1d", 12, "(1, 6, 2).transpose(1, 2)", 12, "(2, 3, 2)"),
    ]]


reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)
