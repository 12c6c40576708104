"""A fixed-seed generated comparison with upstream of graphs differentiated
more than once (regraph_programs.py): a node that keeps no values is walked
again by every later backward, one whose values a backward freed refuses the
next with upstream's error, never answering None for a gradient upstream
computes. Each program's log (every step's gradients or exception type, and
the leaves' .grad after it) must be upstream's, gradients within 1e-12."""
from conftest import generated_comparison
from program_draws import family_count, values_close
from regraph_programs import programs, script

SEED, COUNT = 20261217, family_count(300)
PROGRAMS = programs(SEED, COUNT)


def same_entry(a, b):
    if a[0] != b[0] or a[0] == "exc":
        return a == b
    if (a[1] is None) != (b[1] is None):
        return False
    if a[1] is None:
        return True
    return len(a[1]) == len(b[1]) and all(
        (x is None) == (y is None) and (x is None or values_close(x, y, 1e-12, 0.0, True)) for x, y in zip(a[1], b[1]))


def classify(program, ours, theirs):
    """equal (no step raised) | both-refuse (some step raised on both sides alike) | different."""
    if len(ours) != len(theirs) or not all(same_entry(a, b) for a, b in zip(ours, theirs)):
        return "different"
    return "both-refuse" if any(e[0] == "exc" for e in theirs) else "equal"


(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_regraph_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify, ("equal", "both-refuse"), COUNT // 10, COUNT // 10,
    lambda p: p.splitlines()[2].strip()[:40])
