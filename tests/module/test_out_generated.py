"""A fixed-seed generated comparison with upstream of the out= contract
(out_programs.py): element-wise operators, reductions, operators of two
results, products, cat / stack, index_select / gather, the factories and the
Fourier transforms, each handed a tensor to write into at one of its edges
(of the result's shape and dtype or of another, empty, 0-dim, a view of a
larger base, the input itself or a shifted view of it, expanded, requiring
grad or in the graph, on the meta device, a tuple of the wrong length).

A program's answer is the returned object's identity with the given tensor
(or the refusal's type and first line), the given tensor and its base before
and after the call (dtype, shape, strides, storage offset, requires_grad,
values bit for bit), its version counter and the warnings' categories.

This system's operator tables serve no out= overload: the calls are refused
by name (NotImplementedError, or TypeError where no overload binds), and a
refusal must leave the given tensor and its base as they were. Where
upstream refuses with the same exception type the two count as refusing
alike. A call with out=None is compared value for value: bit for bit, or
within a few units in the last place where upstream's own vectorised
kernels round (exp, the transforms, means and variances, linspace, true
division).

One difference is known and kept as a class of its own: this system's
resolver drops out=None before binding, so an operator upstream serves no
out= overload of (var_mean) answers the call where upstream refuses it with
a TypeError; the tables of overloads here list only the overloads this
system serves, so they cannot tell which names upstream gives out= to."""
import math

from conftest import generated_comparison
from out_programs import programs, script
from program_draws import REFUSED_BY_NAME, family_count

SEED, COUNT = 20261216, family_count(3000)
PROGRAMS = programs(SEED, COUNT)


# Upstream rounds these in its own vectorised kernels: their values are
# compared within ULPS units of the result's type.
ROUNDED = ("exp(", "fft", "mean(", "linspace(", "torch.div(a, b, **kw)", "norm(", "normalize(", "expit(", "logsumexp(",
           "softmax(", "gelu(", "linear(", "silu(", "softplus(", "mse_loss(")
ULPS = 4
# A transform's entries are sums of products rounded in an order of the
# kernel's own: within this many units of the largest entry.
TRANSFORM_ULPS = 64
EPS = {"torch.float16": 2.0 ** -10, "torch.bfloat16": 2.0 ** -7, "torch.float32": 2.0 ** -23,
       "torch.float64": 2.0 ** -52, "torch.complex64": 2.0 ** -23, "torch.complex128": 2.0 ** -52}
# This system's wording of a meta tensor given where no meta kernel serves the key.
NO_META_KERNEL = "torch._C shim has no meta kernel for"
# The answer of an operator upstream gives no out= keyword, called with out=None.
NO_OUT_KEYWORD = "received an invalid combination of arguments"


def values_near(ours, theirs, ulps, floor):
    """Two described tensors (or lists of them) alike but for values within
    `ulps` units of their type, of the larger of the two or of `floor` times
    the largest entry."""
    if isinstance(ours, list) and len(ours) == 7 and isinstance(ours[0], str) and ours[0] in EPS:
        if ours[:6] != theirs[:6] or not isinstance(ours[6], list) or len(ours[6]) != len(theirs[6]):
            return False
        xs, ys = [float.fromhex(x) for x in ours[6]], [float.fromhex(y) for y in theirs[6]]
        scale = max((abs(y) for y in ys if math.isfinite(y)), default=0.0)
        return all(x == y or (math.isnan(x) and math.isnan(y))
                   or abs(x - y) <= ulps * EPS[ours[0]] * max(abs(x), abs(y), scale * floor) for x, y in zip(xs, ys))
    if isinstance(ours, list) and isinstance(theirs, list):
        return len(ours) == len(theirs) and all(values_near(a, b, ulps, floor) for a, b in zip(ours, theirs))
    return ours == theirs


def versions_alike(ours, theirs):
    """Version counters alike where ours reads them."""
    if isinstance(ours, list) and ours[:1] == ["unread"]:
        return True
    if isinstance(ours, list) and isinstance(theirs, list):
        return len(ours) == len(theirs) and all(versions_alike(a, b) for a, b in zip(ours, theirs))
    return ours == theirs


def states_alike(ours, theirs):
    """[o, keep, versions] alike."""
    return ours[:2] == theirs[:2] and versions_alike(ours[2], theirs[2])


def by_name(head):
    return head[:1] == ["exc"] and any(w in head[2] for w in REFUSED_BY_NAME + (NO_META_KERNEL,))


def classify(program, ours, theirs):
    """equal | close (values within ULPS where upstream rounds in its own
    kernels) | both-refuse (the same exception type, the given tensor left
    alike) | refused-by-name (the given tensor left as it was) |
    out-none-dropped | wrote-then-refused | different-warnings | different."""
    head, before, after, warned = ours
    their_head, their_before, their_after, their_warned = theirs
    if head[:1] == ["harness"] or their_head[:1] == ["harness"]:
        return "different"
    mine, want = head[:1] == ["exc"], their_head[:1] == ["exc"]
    # Where ours cannot compute the result at all, given() draws the tensor
    # for another result than upstream's: then only ours' own is read.
    drawn_alike = states_alike(before, their_before)
    kept = states_alike(after, before)
    if mine and want and head[1] == their_head[1]:
        alike = states_alike(after, their_after) if drawn_alike else kept and states_alike(their_after, their_before)
        return "both-refuse" if alike else "different"
    if mine and by_name(head):
        return "refused-by-name" if kept else "wrote-then-refused"
    if not drawn_alike:
        return "different"
    if want and not mine and "o, keep = None, None" in program and NO_OUT_KEYWORD in their_head[2]:
        return "out-none-dropped"
    if mine or want:
        return "different"
    if warned != their_warned:
        return "different-warnings"
    if head == their_head and states_alike(after, their_after):
        return "equal"
    ulps, floor = (TRANSFORM_ULPS, 1.0) if "fft" in program else (ULPS, 1 / 8)
    if any(r in program for r in ROUNDED) and values_near([head, after[:2]], [their_head, their_after[:2]], ulps, floor):
        return "close"
    return "different"


(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_out_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify, ("equal", "close", "both-refuse", "refused-by-name", "out-none-dropped"),
    COUNT // 30, COUNT // 30,
    lambda p: p.splitlines()[-1].replace("r = call(out=o)", "") + [
        line for line in p.splitlines() if line.startswith("call =")][0][19:60])
