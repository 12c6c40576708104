"""What the seeded program generators (loss_programs, selection_programs,
spatial_programs, elementwise_programs, index_programs, product_programs,
reduction_programs) share: the draws of one program, the drawing of a seeded list of programs
and how many of them a run draws (family_count),
the text of the runners' shared helpers (child_side.py),
the line that binds a program's result, the classes of a pair of answers
where either side refuses (refusal_kind) and of their gradients
(gradient_refusal_kind, gradients_kind), the classes two answers settle
without comparing results (answer_class), the comparison of a result's values
with upstream's within a dtype's tolerance (values_close, values_within), of two described results
(described_alike), and of two results that differ only in the strides of
dimensions of size 1; and this system's wording of
its refusals by name and of the tape's missing derivative rules."""
import math
import os
import random

# child_side.py's text: each runner script carries it after its own imports.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "child_side.py")) as _f:
    CHILD_SIDE = _f.read()


class Draws:
    """A program's random choices, and the seeds of the inputs it makes."""

    def __init__(self, rng):
        self.rng = rng
        self.seed = rng.randrange(1 << 30)

    def pick(self, *xs):
        return self.rng.choice(xs)

    def chance(self, p):
        return self.rng.random() < p

    def next_seed(self):
        self.seed += 1
        return self.seed

    def layout(self, shape):
        """An operand's layout: c (row-major), t (transposed), s (stepped)
        or e (expanded); an empty shape stays row-major."""
        if 0 in shape:
            return "c"
        if len(shape) >= 2 and self.chance(0.2):
            return "t"
        if len(shape) >= 1 and self.chance(0.15):
            return self.pick("s", "e")
        return "c"

    def any_layout(self, shape, cl, tp, se):
        """An operand's layout by one uniform draw: cl (channels-last, 4 dims)
        below `cl`, t or p (a permutation, 2 dims or more) below `tp`, s or e
        below `se`, c otherwise; an empty shape stays row-major."""
        if 0 in shape or not shape:
            return "c"
        r = self.rng.random()
        if len(shape) == 4 and r < cl:
            return "cl"
        if len(shape) >= 2 and r < tp:
            return self.pick("t", "p")
        if r < se:
            return self.pick("s", "e")
        return "c"


# How many programs a generated comparison draws in an ordinary run: at most
# PROGRAMS_PER_FAMILY of its full count, never fewer than 300. The draws are
# seeded one after another, so a smaller count runs the first programs of the
# full list (the same programs, the same indices, the same share of edge
# values). ONDREL_PROGRAMS_PER_FAMILY sets another cap (`full`: every family's
# full count) for a longer sweep by hand.
PROGRAMS_PER_FAMILY = 300


def family_count(full):
    """The number of programs a family of `full` programs draws in this run."""
    cap = os.environ.get("ONDREL_PROGRAMS_PER_FAMILY", "").strip()
    if cap == "full":
        return full
    cap = int(cap) if cap.isdigit() else PROGRAMS_PER_FAMILY
    return min(full, max(cap, 300))


def draw_programs(seed, count, generators, gen):
    """`count` programs, each from a generator drawn by weight from
    `generators` ((function, weight) pairs) over a `gen` (a Draws class) of
    its own seed."""
    rng = random.Random(seed)
    makers = [f for f, w in generators for _ in range(w)]
    return [rng.choice(makers)(gen(random.Random(rng.randrange(1 << 30)))) for _ in range(count)]


class _RngOnly:
    """A program's random choices alone."""

    def __init__(self, rng):
        self.rng = rng


def draw_class_programs(program_class, seed, count):
    """`count` programs of one generator class: each made from a random.Random of its own seed, then its
    `text()`."""
    return draw_programs(seed, count, [(lambda d: program_class(d.rng).text(), 1)], _RngOnly)


def call_line(program):
    """The line of a program that binds its result."""
    return next(line for line in program.splitlines() if line.startswith(("out =", "r =")))


def values_close(xs, ys, rel, absolute=0.0, gradient=False):
    """Each x within `absolute` plus `rel` of the larger magnitude of y, and
    within that many units of an eighth of the largest finite y; NaN, the
    infinities and bools exactly. A gradient's entries may also be off by
    `rel` in absolute terms (its terms of size about one cancel, rounded in
    an order of their own)."""
    if len(xs) != len(ys):
        return False
    absolute += rel if gradient else 0.0
    absolute += rel * max((abs(y) for y in ys if isinstance(y, float) and math.isfinite(y)), default=0.0) / 8
    for x, y in zip(xs, ys):
        if isinstance(x, bool) or isinstance(y, bool):
            if x != y:
                return False
        elif math.isnan(x) or math.isnan(y):
            if not (math.isnan(x) and math.isnan(y)):
                return False
        elif math.isinf(x) or math.isinf(y):
            if x != y:
                return False
        elif abs(x - y) > absolute + rel * max(abs(x), abs(y)):
            return False
    return True


def values_within(xs, ys, rel, absolute):
    """Each x within `absolute` plus `rel` of the larger magnitude of it and
    its y (an element-wise result, no terms that cancel); NaN and the
    infinities exactly."""
    if len(xs) != len(ys):
        return False
    for x, y in zip(map(float, xs), map(float, ys)):
        if math.isnan(x) or math.isnan(y) or math.isinf(x) or math.isinf(y):
            if not (x == y or (math.isnan(x) and math.isnan(y))):
                return False
        elif abs(x - y) > absolute + rel * max(abs(x), abs(y)):
            return False
    return True


def is_described_tensor(d):
    """Whether a described value is a tensor's [dtype, shape, strides, values]."""
    return isinstance(d, list) and len(d) == 4 and isinstance(d[0], str) and d[0].startswith("torch.")


def described_alike(ours, theirs, scale, tolerance, number_rel, size1=False):
    """Two described values (nested lists of tensors as [dtype, shape,
    strides, values], numbers and the rest) alike: tensors by dtype, shape and
    strides exactly (with `size1`, but for dimensions of size 1) and values bit
    for bit (`scale` 0) or within tolerance[dtype] times `scale`; numbers
    likewise within `number_rel` times `scale`; the rest exactly."""
    if is_described_tensor(theirs):
        if not (is_described_tensor(ours) and ours[:2] == theirs[:2]):
            return False
        keep = [k for k, n in enumerate(theirs[1]) if n != 1 or not size1]
        return ([ours[2][k] for k in keep] == [theirs[2][k] for k in keep]
                and (ours[3] == theirs[3] if not scale else
                     values_close(ours[3], theirs[3], tolerance.get(theirs[0], 0.0) * scale, gradient=True)))
    if isinstance(theirs, list):
        return (isinstance(ours, list) and len(ours) == len(theirs)
                and all(described_alike(a, b, scale, tolerance, number_rel, size1) for a, b in zip(ours, theirs)))
    if scale and isinstance(theirs, float) and isinstance(ours, (int, float)) and not isinstance(ours, bool):
        return values_close([float(ours)], [theirs], number_rel * scale)
    return ours == theirs and type(ours) is type(theirs)


def size1_strides_only(a, b, same_values=lambda x, y: x == y):
    """Whether two results described as [dtype, shape, strides, values] (or
    nested lists of them) differ only in the strides of dimensions of size 1,
    their values compared by `same_values(x, y)` on the two descriptions."""
    if not (isinstance(a, list) and isinstance(b, list) and len(a) == len(b)):
        return a == b
    if len(a) == 4 and isinstance(a[0], str) and a[0].startswith("torch.") and a[:2] == b[:2]:
        keep = [k for k, n in enumerate(a[1]) if n != 1]
        return [a[2][k] for k in keep] == [b[2][k] for k in keep] and same_values(a[:2] + b[2:3] + a[3:], b)
    return all(size1_strides_only(x, y, same_values) for x, y in zip(a, b))


# This system's wording for a name, an overload or an operator key its tables
# do not serve, and for a dtype an operator is not served in (complex tensors
# compute only in the operators taught their representation by name); and
# the tape's wording for an operator it has no derivative rule for.
REFUSED_BY_NAME = ("not implemented in torch._C shim", "no matching overload in torch._C shim",
                   "dtype not storable by the ondrel backend in torch._C shim", "held as a pair of real tensors")
NO_RULE = "torch._C tape: no derivative rule for"


def refusal_kind(head, their_head, kept):
    """The class of a pair of answers (the runners' described results) where
    either side refused, or ours broke its harness or changed its inputs
    (`kept` false): refused-by-name, both-refuse or different; None where
    both answered."""
    if head[0] in ("exc", "harness") and any(w in head[2] for w in REFUSED_BY_NAME):
        return "refused-by-name"
    if head[0] == "exc" or their_head[0] == "exc":
        return "both-refuse" if head[:2] == their_head[:2] else "different"
    if not kept or head[0] == "harness":
        return "different"
    return None


def gradient_refusal_kind(grads, their_grads):
    """Where our gradients (a list of described results, a refusal, or None
    where none were asked for) are a refusal, its class: no-rule or
    refused-by-name where ours refuses so, equal where upstream refuses
    alike, different otherwise; None where ours answered."""
    if isinstance(grads, list) and grads[:1] == ["exc"]:
        if NO_RULE in grads[2]:
            return "no-rule"
        if any(w in grads[2] for w in REFUSED_BY_NAME):
            return "refused-by-name"
        return "equal" if grads[:2] == (their_grads or [])[:2] else "different"
    return None


def gradients_kind(grads, their_grads, same, size1):
    """The class of two programs' gradients: gradient_refusal_kind's where
    ours refused, equal where every gradient is the same(ours, theirs) (or
    none was asked for on both sides), size1-strides where size1(ours,
    theirs), different otherwise."""
    kind = gradient_refusal_kind(grads, their_grads)
    if kind:
        return kind
    if grads is None or their_grads is None or their_grads[:1] == ["exc"]:
        return "equal" if grads == their_grads else "different"
    if len(grads) == len(their_grads) and all(same(a, b) for a, b in zip(grads, their_grads)):
        return "equal"
    return "size1-strides" if size1(grads, their_grads) else "different"


def answer_class(ours, theirs):
    """The class of two [head, draw afterwards] answers that one of them
    settles without comparing results: refused-by-name or no-rule (ours
    refuses with this system's wording), different (another draw, or an
    exception on one side only or of another type), both-refuse; None when
    both sides answered and their results are still to compare."""
    (head, draw), (their_head, their_draw) = ours, theirs
    if isinstance(head, list) and head[:1] == ["exc"]:
        if any(w in head[2] for w in REFUSED_BY_NAME):
            return "refused-by-name"
        if head[2].startswith(NO_RULE):
            return "no-rule"
    if draw != their_draw:
        return "different"
    if (isinstance(head, list) and head[:1] == ["exc"]) or (isinstance(their_head, list) and their_head[:1] == ["exc"]):
        return "both-refuse" if head[:2] == their_head[:2] else "different"
    return None


def exact_or_close(program, ours, theirs, tolerance):
    """The class of two answers of a program: answer_class's, else equal when
    the results are described alike (bit for bit in a program whose first line
    is "# exact", otherwise within twice `tolerance`[dtype] and numbers within
    2e-6), different otherwise."""
    settled = answer_class(ours, theirs)
    if settled:
        return settled
    scale = 0 if program.startswith("# exact") else 2
    return "equal" if described_alike(ours[0], theirs[0], scale, tolerance, 1e-6) else "different"
