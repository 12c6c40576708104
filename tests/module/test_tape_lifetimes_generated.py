"""A fixed-seed generated comparison with upstream of how long recorded
results live (lifetime_programs.py): a result the program drops is freed at
once unless something still reaches it -- a later call that saved it, a view
of it, another result of its call that is in use -- as upstream frees a
graph node and what it saved when the last thing reaching it goes. Each
program logs which of the values it watched (by weak reference) are alive
after a collection, before and after a backward from a value it kept, and
the leaves' gradients; the log must be upstream's (gradients within 1e-12)
up to the same exception type. A log that ends in a refusal by name
(NotImplementedError) where upstream went on is counted apart."""
from conftest import generated_comparison
from lifetime_programs import programs, script
from program_draws import values_close

SEED, COUNT = 20261215, 300
PROGRAMS = programs(SEED, COUNT)


def same(a, b):
    if a[0] != b[0]:
        return False
    if a[0] != "grads":
        return a == b
    return len(a[1]) == len(b[1]) and all(
        (x is None) == (y is None) and (x is None or values_close(x, y, 1e-12, 0.0, True)) for x, y in zip(a[1], b[1]))


def classify(program, ours, theirs):
    """equal | both-refuse | refused-by-name | different, item by item."""
    for k, (a, b) in enumerate(zip(ours, theirs)):
        if a[0] == "exc" and a[1] == "NotImplementedError" and b[0] != "exc":
            return "refused-by-name"
        if a[0] == "exc" or b[0] == "exc":
            return "both-refuse" if a == b and k == len(ours) - 1 == len(theirs) - 1 else "different"
        if not same(a, b):
            return "different"
    return "equal" if len(ours) == len(theirs) else "different"


# Programs whose difference is known and not yet mended (index: why).
# Views here do not hold their base: a base the tape took over for its views
# goes when a backward consumes or drops it.
VIEW_BASE = "a view's base the tape kept goes with the backward, where upstream's view keeps its base"
# A refusal by name of a gradient or placeholder comes before upstream's own error.
REFUSED_FIRST = "this system refuses by name before upstream raises its own error"
KNOWN = {
    35: VIEW_BASE,
    98: "the tape keeps a result pow reads as an operand, where upstream lets that object go",
    100: REFUSED_FIRST,
    147: "a base the tape took over for a view stays after the view goes",
    207: "a split of a result of max keeps that result, where upstream lets it go",
    236: VIEW_BASE,
    287: REFUSED_FIRST,
}


(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_lifetime_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify, ("equal", "both-refuse", "refused-by-name"), COUNT // 2, 5,
    lambda p: p.splitlines()[3].strip()[:40], known=KNOWN)
