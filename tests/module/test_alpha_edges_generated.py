"""A fixed-seed generated comparison with upstream of add and sub given an
alpha at the edges of its reading (elementwise_programs.alpha_programs):
ints at and past the ends of int64's range, bools, None, non-finite,
signed-zero and tiny floats, numpy numbers, 0-dim tensors and a complex
number, over every dtype and layout the element-wise programs draw; as
functions, methods, operators' in-place forms and out= forms. Each result
must carry upstream's dtype, shape, strides, values and gradients, or both
sides refuse with the same exception type."""
from conftest import generated_comparison
from elementwise_programs import alpha_programs, script
from program_draws import family_count
from test_elementwise_generated import classify

SEED, COUNT = 20261216, family_count(900)
PROGRAMS = alpha_programs(SEED, COUNT)

# Programs whose difference is known and not yet mended (index: why).
ORDER = ("an in-place call on a leaf that requires grad, with a number past 2**64 - 1 (alpha or other): upstream "
         "reads the number first and raises OverflowError, ours refuses the in-place write on the leaf first "
         "(RuntimeError); both refuse")
KNOWN = {77: ORDER, 90: ORDER, 120: ORDER, 453: ORDER, 801: ORDER}

(answers, test_alpha_calls_reach_every_class_of_answer,
 test_generated_alpha_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify,
    ("equal", "both-refuse", "refused-by-name", "no-rule"),
    COUNT // 4, COUNT // 20,
    lambda p: p.splitlines()[-1][6:46],
    known=KNOWN)
