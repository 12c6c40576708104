"""A fixed-seed generated comparison with upstream of what torch.utils.data
and torch.utils.checkpoint reach (data_programs.py): the samplers' index
streams (random with and without replacement and a number of samples,
sequential, batched, weighted by float, double, half and integer weights,
subsets) under a seeded generator and under torch.manual_seed; tensor,
stacked, concatenated and subset datasets and random_split by counts and by
fractions; default_collate and default_convert of nested dicts, tuples,
lists and named tuples of tensors of every dtype, numpy arrays and scalars,
Python numbers and strings, and of mismatched samples; loaders with batch
sizes, shuffling, dropped last batches, generators, collate functions,
samplers and pinned memory; checkpoint (reentrant or not, with and without
the random state preserved, a dropout inside, kwargs, outputs that are not
tensors, inputs that ask no gradient) and checkpoint_sequential against the
same function run plainly; saved-tensor hooks and save_on_cpu.

Each program runs on both sides; its result must carry upstream's dtypes,
shapes and strides, values bit for bit in a program marked exact and within
a tolerance of the dtype otherwise, or upstream's exception type; the
default generator's state and the program's own generator's state must be
upstream's afterwards. Names our tables do not list refuse by name; those
are counted apart."""
from conftest import generated_comparison, reproducer_comparison
from data_programs import programs, script
from program_draws import NO_RULE, REFUSED_BY_NAME, family_count, values_close

SEED, COUNT = 20261214, family_count(600)
PROGRAMS = programs(SEED, COUNT)
# Relative tolerance per dtype of a program not marked exact (products of
# small layers, summed in an order of each library's own).
TOLERANCE = {"torch.float64": 1e-11, "torch.float32": 1e-5}


def is_tensor(d):
    return isinstance(d, list) and len(d) == 4 and isinstance(d[0], str) and d[0].startswith("torch.")


def alike(ours, theirs, exact):
    """Tensors by dtype, shape, strides and values (bit for bit when
    `exact`, else within the dtype's tolerance); floats likewise; the rest
    exactly, with its type."""
    if is_tensor(theirs):
        return (is_tensor(ours) and ours[:3] == theirs[:3]
                and (values_close(ours[3], theirs[3], 0.0) if exact else
                     values_close(ours[3], theirs[3], TOLERANCE.get(theirs[0], 0.0), gradient=True)))
    if isinstance(theirs, list):
        return (isinstance(ours, list) and len(ours) == len(theirs)
                and all(alike(a, b, exact) for a, b in zip(ours, theirs)))
    if isinstance(theirs, float) and isinstance(ours, float):
        return values_close([ours], [theirs], 0.0 if exact else 1e-6)
    return ours == theirs and type(ours) is type(theirs)


def refused(head):
    return isinstance(head, list) and head[:1] == ["exc"]


def classify(program, ours, theirs):
    """equal | both-refuse | refused-by-name | no-rule | different."""
    (head, state, own), (their_head, their_state, their_own) = ours, theirs
    if refused(head):
        if any(w in head[2] for w in REFUSED_BY_NAME):
            return "refused-by-name"
        if head[2].startswith(NO_RULE):
            return "no-rule"
    if [state, own] != [their_state, their_own]:
        return "different"
    if refused(head) or refused(their_head):
        return "both-refuse" if head[:2] == their_head[:2] else "different"
    return "equal" if alike(head, their_head, program.startswith("# exact")) else "different"


(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_data_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify, ("equal", "both-refuse", "refused-by-name", "no-rule"),
    COUNT // 4, 20, lambda p: p.splitlines()[2 if p.startswith("#") else 1][:40])


# The generated programs' differences, shrunk: a sample that is no number
# and no sequence (None, a bare object, a dict) in the data of a tensor, as
# default_collate meets it, is refused as upstream refuses its dtype, before
# a ragged shape is.
REPRODUCERS = [
    "torch.tensor([2, [{'x': 1}]])",
    "torch.tensor([[1], 2, None])",
    "torch.tensor([[1, 2], None])",
    "torch.tensor([None])",
    "torch.tensor([1.5, None])",
    "torch.tensor([[1], [object()]])",
    "torch.tensor(None)",
    "torch.tensor([None], dtype=torch.int64)",
    "torch.tensor([object()], dtype=torch.float16)",
    "__import__('torch.utils.data').utils.data.default_collate([True, object()])",
    "__import__('torch.utils.data').utils.data.default_collate([{'x': 1.5}, {'x': None}])",
]


reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)
