"""A fixed-seed generated comparison with upstream of how long tensor-subclass
instances and weakly referenced tensors live while a graph reaches them
(subclass_lifetime_programs.py): an instance a later call saved lives while
that call's node does, whatever its class, and its `__del__` runs once, when
the last reference goes; one no call saved goes when the program lets go of
it; a leaf lives while the graph reads it. Each program logs which watched
values are alive and which instances' `__del__` ran at each checkpoint, the
leaves' gradients and retained gradients after each backward, and how often
each hook ran; the log must be upstream's (gradients within 1e-12) up to the
same exception type."""
from conftest import generated_comparison
from subclass_lifetime_programs import programs, script
from program_draws import family_count, values_close

SEED, COUNT = 20261217, family_count(150)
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
            return "both-refuse" if a == b and ours[k + 1:] == theirs[k + 1:] else "different"
        if not same(a, b):
            return "different"
    return "equal" if len(ours) == len(theirs) else "different"


(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_subclass_lifetime_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify, ("equal", "both-refuse", "refused-by-name"), COUNT // 2, 0,
    lambda p: p.splitlines()[3].strip()[:40])
