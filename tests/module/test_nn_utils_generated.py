"""A fixed-seed generated comparison with upstream of torch.nn.utils as a
user reaches it (nn_utils_programs.py): gradient clipping and total norms at
their edges, parameters to and from one vector over strided parameters, the
padded and packed sequence helpers and the recurrent layers over them,
registered parametrizations (chained, right inverses, cached, removed),
pruning, weight_norm, spectral_norm and orthogonal, convolution and batch
norm fusion, functional_call and skip_init.

Each program runs on both sides; its result must carry upstream's dtypes,
shapes and strides, values bit for bit in a program marked exact and within
a tolerance of the dtype otherwise, and upstream's identities and flags; or
upstream's exception type. The default generator must stand where
upstream's stands afterwards. Names our tables do not list refuse by name,
and the tape has no derivative rule for some of the operators reached; those
are counted apart, and so are strides that differ from upstream's only at
dimensions of size 1."""
from conftest import generated_comparison, reproducer_comparison
from nn_utils_programs import programs, script
from program_draws import NO_RULE, REFUSED_BY_NAME, answer_class, family_count
from test_utils_generated import alike

SEED, COUNT = 20261217, family_count(600)
PROGRAMS = programs(SEED, COUNT)

# Programs whose difference is known and not yet mended (index: why).
KNOWN = {}


def refused_last(head):
    """The class of a result whose last item (the gradients a program asks
    for last) ours refuses by name or for want of a derivative rule, or None."""
    last = head[-1] if isinstance(head, list) and head and head[:1] != ["exc"] else None
    if not (isinstance(last, list) and last[:1] == ["exc"]):
        return None
    if last[2].startswith(NO_RULE):
        return "no-rule"
    return "refused-by-name" if any(w in last[2] for w in REFUSED_BY_NAME) else None


def classify(program, ours, theirs):
    """equal | both-refuse | refused-by-name | no-rule | size1-strides |
    different. Where ours refuses only the gradients asked for last, the rest
    must be upstream's, and the program counts as that refusal."""
    settled = answer_class(ours, theirs)
    if settled:
        return settled
    head, their_head = ours[0], theirs[0]
    apart = refused_last(head)
    if apart and isinstance(their_head, list) and their_head[:1] != ["exc"]:
        head, their_head = head[:-1], their_head[:-1]
    scale = 0 if program.startswith("# exact") else 4
    if alike(head, their_head, scale):
        return apart or "equal"
    return "size1-strides" if alike(head, their_head, scale, True) else "different"


(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_nn_utils_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify, ("equal", "both-refuse", "refused-by-name", "no-rule", "size1-strides"),
    COUNT // 5, 15, lambda p: p.splitlines()[2 if p.startswith("#") else 1][:40], known=KNOWN)


# The generated programs' differences, shrunk: the parameters of no module
# joined into one vector (a join of no tensors refuses with upstream's type).
REPRODUCERS = [
    "torch.nn.utils.parameters_to_vector([])",
    "torch.cat([])",
    "torch.cat((), 1)",
    "torch.concat([], dim=0)",
]
reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)
