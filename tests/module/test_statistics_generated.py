"""A fixed-seed generated comparison with upstream of statistics and order
statistics (statistics_programs.py): var, std and var_mean with integer,
fractional, negative, too large and absent corrections and unbiased=, over
rows of one value and small spreads around large means; mean, sum and prod
with dtype=; histc over values on its bins' edges and their neighbouring
floats; max, min, argmax, argmin and amax over ties, NaN and signed zeros;
order statistics read from a stable sort, argsort and topk; batch_norm's
running statistics, layer_norm and group_norm; the masked means; and the
statistics the tables leave out, which refuse by name.

Each program runs on both sides; the result must carry upstream's dtype,
shape and strides and leave its inputs as they were, or both sides refuse
with the same exception type. Counts, indices, integers, extrema and
order statistics compare bit for bit. A float moment, mean, sum or
normalisation is a sum of rounded terms whose order is each library's own:
it compares within units in the last place of its dtype of the input's
largest magnitude (squared for a variance; its square root for a standard
deviation, whose rounding noise over a constant row is the root of the
variance's)."""
import math
import re

from conftest import generated_comparison, reproducer_comparison
from program_draws import REFUSED_BY_NAME, call_line, family_count, values_within
from statistics_programs import programs, script

SEED, COUNT = 20261217, family_count(600)
PROGRAMS = programs(SEED, COUNT)
ULPS = 16
EPS = {"torch.float64": 2.0 ** -52, "torch.float32": 2.0 ** -23, "torch.float16": 2.0 ** -10,
       "torch.bfloat16": 2.0 ** -7}
# The families whose float results are sums of terms rounded in each
# library's own order, and the power of the inputs' magnitude each scales by.
SUMMED = {"var": 2, "std": 0.5, "var_mean": 2, "mean": 1, "sum": 1, "prod": 1, "batch_norm": 2, "layer_norm": 1,
          "group_norm": 1, "masked": 1}
LEAST = 1e-300


def family(program):
    call = call_line(program)
    return next((f for f in SUMMED if re.search(rf"\b{f}\b", call)), None)


def close(ours, theirs, power, mag, depth, eps_arg):
    """Two described results alike, floats within ULPS of the dtype, times
    the `depth` of a pairwise sum of the inputs, of the result and of the
    inputs' magnitude `mag` (times that depth) to `power` (a
    normalisation's also divided by the root of its eps)."""
    if not (isinstance(ours, list) and isinstance(theirs, list) and len(ours) == len(theirs)):
        return ours == theirs
    if ours[:1] == ["seq"]:
        return ours[:2] == theirs[:2] and all(close(a, b, power, mag, depth, eps_arg) for a, b in zip(ours[2], theirs[2]))
    if ours[0] not in EPS or ours[:3] != theirs[:3] or ours[3] == theirs[3]:
        return ours == theirs
    rel = ULPS * EPS[ours[0]] * depth
    # A standard deviation's noise is the root of its variance's.
    noise = math.sqrt(rel) * mag if power == 0.5 else rel * mag ** power
    if eps_arg:
        # A normalisation divides its noise by the root of its eps; a
        # running variance carries the variance's.
        noise = rel * (mag * (1.0 + 1.0 / math.sqrt(eps_arg)) + mag ** power)
    return values_within(ours[3], theirs[3], rel, noise + LEAST)


def classify(program, mine, want):
    """equal | both-refuse | refused-by-name | different."""
    (head, prop, kept, (mag, depth)), (their_head, their_prop, _, _) = mine, want
    if head[0] in ("exc", "harness") and any(w in head[2] for w in REFUSED_BY_NAME):
        return "refused-by-name"
    if head[0] == "exc" or their_head[0] == "exc":
        return "both-refuse" if head[:2] == their_head[:2] else "different"
    if not kept or head[0] == "harness" or prop != their_prop:
        return "different"
    fam = family(program)
    if fam is None or "histc" in program:
        return "equal" if head == their_head else "different"
    m = re.search(r"eps=([0-9.e-]+)", program)
    return "equal" if close(head, their_head, SUMMED[fam], mag, depth, float(m.group(1)) if m else None) else "different"


# Programs whose difference is known and not yet mended (index: why).
KNOWN = {}

(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_statistics_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify,
    ("equal", "both-refuse", "refused-by-name"),
    COUNT // 3, 10,
    lambda p: call_line(p)[6:46],
    known=KNOWN)
