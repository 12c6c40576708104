"""A fixed-seed generated comparison with upstream of the structure and
reordering operators (structure_programs.py): roll, repeat, tile,
repeat_interleave (int and tensor repeats, output_size), Tensor.unfold,
diag, tril and triu (out of range diagonals, batches, in-place forms, writes
through views, out=), meshgrid, flatten and unflatten, einsum, outer and
ger, linalg.qr in its modes, as_strided, expand_as and chains of two, over
eleven dtypes, 0-dim, empty and size-1 shapes, transposed, stepped and
expanded inputs, NaN, infinities and integer limits; and the rest of the
family, which the tables may not list.

Each program runs on both sides; the result must carry upstream's dtype,
shape, strides and values (bit for bit, but for the float values of
einsum, outer and qr, within a dtype's tolerance), whether it shares the
input's storage and is a view, or upstream's exception type; its inputs must
be left as they were (an in-place form: the receiver as upstream leaves it)
and where gradients are asked for they must be upstream's. Names and
overloads our tables do not list refuse by name, and the tape has no
derivative rule for some operators; those are counted apart. So is a result
whose strides differ from upstream's only at dimensions of size 1 (the
element-wise layout rule places such a dimension by a rule of its own)."""
import math

from conftest import generated_comparison, reproducer_comparison
from program_draws import NO_RULE, REFUSED_BY_NAME, call_line, family_count, size1_strides_only, values_close
from structure_programs import programs, script

SEED, COUNT = 20261214, family_count(600)
PROGRAMS = programs(SEED, COUNT)
# Relative tolerance per dtype of a computed (rounded) result.
TOLERANCE = {"torch.float64": 1e-12, "torch.float32": 4e-6, "torch.complex64": 4e-6, "torch.float16": 4e-3,
             "torch.bfloat16": 3e-2, "torch.complex128": 1e-12}


def same(a, b, rounded, gradient=False):
    """Two described results alike: bit for bit, or within the dtype's
    tolerance where the program computes by arithmetic."""
    if a == b:
        return True
    if not (rounded and isinstance(a, list) and isinstance(b, list) and len(a) == len(b)):
        return False
    if len(a) == 4 and isinstance(a[0], str) and a[0] in TOLERANCE:
        return a[:3] == b[:3] and a[3] is not None and b[3] is not None and values_close(
            [float(v) for v in a[3]], [float(v) for v in b[3]], TOLERANCE[a[0]], 0.0, gradient)
    return all(same(x, y, rounded, gradient) for x, y in zip(a, b))


def refused_by_name(r):
    return isinstance(r, list) and r[:1] in (["exc"], ["harness"]) and any(w in r[2] for w in REFUSED_BY_NAME)


def classify(program, mine, want):
    """equal | both-refuse | refused-by-name | no-rule | size1-strides | different."""
    (head, grads, kept), (their_head, their_grads, _) = mine, want
    rounded = program.startswith("# rounded")
    if refused_by_name(head):
        return "refused-by-name"
    if head[0] == "exc" or their_head[0] == "exc":
        return "both-refuse" if head[:2] == their_head[:2] else "different"
    if not kept or head[0] == "harness":
        return "different"
    if not same(head, their_head, rounded):
        alike = size1_strides_only(head, their_head, lambda a, b: same(a, b, rounded))
        return "size1-strides" if alike and same(grads, their_grads, True, True) else "different"
    if isinstance(grads, list) and grads[:1] == ["exc"]:
        if NO_RULE in grads[2]:
            return "no-rule"
        if refused_by_name(grads):
            return "refused-by-name"
        return "equal" if grads[:2] == (their_grads or [])[:2] else "different"
    return "equal" if same(grads, their_grads, True, True) else "different"


(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_structure_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify,
    ("equal", "both-refuse", "refused-by-name", "no-rule", "size1-strides"),
    COUNT // 3, 40,
    lambda p: call_line(p)[4:40])


# The generated calls' differences, shrunk: repeat_interleave with a 0-dim
# repeats tensor (and empty repeats with an output size), meshgrid's checks
# (an empty list, mixed dtypes), linalg.qr's rank before its dtype, roll of an empty input (its
# own layout, whatever the dims name), and unfold's strides over an empty
# input (upstream's row-major ones, not the engine's) and what is taken from them.
REPRODUCERS = [
    "torch.repeat_interleave(torch.arange(3.), torch.tensor(2))",
    "torch.arange(6).reshape(2, 3).repeat_interleave(torch.tensor(2), dim=1)",
    "torch.repeat_interleave(torch.zeros(0), torch.tensor([], dtype=torch.int64), 0, output_size=3)",
    "torch.repeat_interleave(torch.tensor([], dtype=torch.int64), output_size=3)",
    "torch.meshgrid([])",
    "torch.meshgrid(torch.zeros(2), torch.zeros(3, dtype=torch.int64), indexing='ij')",
    "torch.linalg.qr(torch.zeros(5, dtype=torch.float16))",
    "torch.roll(torch.zeros(0), 1, 5)",
    "torch.roll(torch.zeros(8)[::2][:0], 1)",
    "torch.roll(torch.zeros(0, 3).t(), 1, 0)",
    "torch.zeros(3, 0).unfold(-2, 2, 1)",
    "torch.zeros(3, 0).unfold(-1, 0, 3)",
]


reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)
