"""A fixed-seed generated comparison with upstream of operators of many
families run under torch.func.vmap (vmap_families_programs.py): element-wise
maths with scalars, captured tensors and type promotion, comparisons and bit
operations, reductions, views and shape operators, indexing of captured
tensors by batched indices, products, torch.nn.functional, creation inside
the function, in-place writes into the batched argument and into captured
tensors, .item() and data-dependent control flow; in_dims and out_dims,
nested levels (index-pair closures, vmap of vmap), batch sizes 0, 1 and 3,
stepped and expanded inputs; grad and jacrev of a vmapped function.

Each program runs on both sides; its result must carry upstream's dtypes,
shapes, strides and values (bit for bit in a program marked exact, within a
tolerance of the dtype otherwise), or upstream's exception type. Where
upstream's vmap refuses and ours answers, ours must equal upstream's Python
loop over the batch (upstream-refuses). This build's vmap batches scalars
only (docs/kernels/VMAP.md): everything else refuses by name, counted
apart."""
from conftest import generated_comparison
from program_draws import described_alike, exact_or_close, family_count, is_described_tensor
from vmap_families_programs import programs, script

SEED, COUNT = 20261217, family_count(4000)
PROGRAMS = programs(SEED, COUNT)
# Relative tolerance per dtype of a program not marked exact.
TOLERANCE = {"torch.float64": 1e-11, "torch.float32": 1e-5, "torch.float16": 2e-3, "torch.bfloat16": 1.6e-2,
             "torch.complex64": 1e-5}


def without_strides(d):
    """A described result with every tensor's strides dropped."""
    if is_described_tensor(d):
        return [d[0], d[1], [0] * len(d[1]), d[3]]
    return [without_strides(x) for x in d] if isinstance(d, list) else d


def head_text(head):
    return " ".join(map(str, head[1:])) if head[:1] == ["exc"] else ""


# Differences this build keeps, by class: (why, whether a program's pair of answers is one).
KNOWN_CLASSES = {
    "batch-of-one-data": (
        "a batch of one is a one-element tensor here, so .item(), float() and a Python `if` on it answer (as "
        "upstream's loop does) where upstream's vmap refuses every data-dependent read",
        lambda p, o, t: head_text(t[0]).startswith("RuntimeError vmap: It looks like you're")
        and not head_text(o[0]).startswith("NotImplementedError")),
    "refusal-order": (
        "vmap.py refuses an output ours hands back (a batched value with out_dims None, a list, a tuple against "
        "out_dims) before the closure's own read would fail as upstream's does: a random operator in "
        "randomness='error' mode, tolist(), flip(0) or unbind() of a batched scalar",
        lambda p, o, t: head_text(o[0]).startswith("ValueError") and t[0][:1] == ["exc"]),
    "upstream-bool-subtraction": (
        "upstream's batched subtraction skips the bool check its own eager subtraction (and its loop) refuses with",
        lambda p, o, t: "Subtraction, the `-` operator, with a bool" in head_text(o[0]) and t[0][:1] != ["exc"]),
}


def classify(program, ours, theirs):
    """equal | both-refuse | refused-by-name | upstream-refuses | strides | no-rule | a KNOWN_CLASSES name |
    different.
    strides: the values, dtypes and shapes are upstream's, the strides are
    not: upstream's answer is a view into batched storage this build's
    representation does not keep (an element of a stack, contiguous(),
    flatten() or unsqueeze() of a stepped or expanded input), where ours is
    a fresh row-major tensor."""
    kind = exact_or_close(program, ours[:2], theirs[:2], TOLERANCE)
    (head, draw), (their_head, their_draw, ref) = ours[:2], theirs
    if kind == "different" and head[:1] != ["exc"] and draw == their_draw:
        scale = 0 if program.startswith("# exact") else 2
        if their_head[:1] == ["exc"] and ref is not None and described_alike(head[0], ref, 2, TOLERANCE, 1e-6, True):
            kind = "upstream-refuses"
        elif described_alike(without_strides(head), without_strides(their_head), scale, TOLERANCE, 1e-6):
            kind = "strides"
    if kind == "different":
        kind = next((name for name, (_, one) in KNOWN_CLASSES.items() if one(program, ours, theirs)), kind)
    return kind


(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify, ("equal", "both-refuse", "refused-by-name", "upstream-refuses", "strides", "no-rule",
                                  *KNOWN_CLASSES),
    COUNT // 10, 10, lambda p: next(line for line in p.splitlines() if line.startswith(("f =", "    ")))[:40])
