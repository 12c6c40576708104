"""A fixed-seed generated comparison with upstream of writing one value into
a tensor of another dtype (fill_value_programs.py): bool mask subscripts,
integer-tensor and slice subscripts, masked_fill and masked_fill_,
index_put_ with a mask or positions, and fill_, over every receiver dtype,
with Python numbers and zero-dimensional tensors of every dtype at the edges
of the receiver's range (its extremes and one past them, -1, fractions,
NaN, the infinities, huge numbers). Each write must leave upstream's values,
dtype, shape and strides, or both sides refuse with the same exception
type."""
from conftest import generated_comparison
from fill_value_programs import programs, script
from program_draws import family_count
from test_elementwise_generated import classify

SEED, COUNT = 20261218, family_count(600)
PROGRAMS = programs(SEED, COUNT)

# Programs whose difference is known and not yet mended (index: why).
KNOWN = {}

(answers, test_fill_value_calls_reach_every_class_of_answer,
 test_generated_fill_value_write_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify,
    ("equal", "both-refuse", "refused-by-name"),
    COUNT // 4, COUNT // 10,
    lambda p: p.splitlines()[-1][6:60],
    known=KNOWN)
