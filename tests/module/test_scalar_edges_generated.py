"""A fixed-seed generated comparison with upstream of the operators that take
a number and convert it to the result's computing type (lerp's weight,
addcmul's and addcdiv's value, add's and sub's alpha, mul's and div's other
operand; elementwise_programs.scalar_edge_programs) on complex64,
complex128 and real operands, the number at the edges of that conversion:
parts at float32's largest finite value and just past it, past float64's
range, ints at 2**63 and 2**64, infinities, NaN and -0.0 in either part,
bools, numpy numbers and 0-dim tensors. Each result must carry upstream's
dtype, shape, strides and values, or both sides refuse with the same
exception type, or ours refuses by name what it does not serve."""
from conftest import generated_comparison
from elementwise_programs import scalar_edge_programs, script
from program_draws import family_count
from test_elementwise_generated import classify

SEED, COUNT = 20261217, family_count(900)
PROGRAMS = scalar_edge_programs(SEED, COUNT)

# Programs whose difference is known and not yet mended (index: why).
SIZE1 = ("a size-1 dimension of a permuted operand takes another stride in the result: the numpy float32 divisor's "
         "route and the 0-dim tensor alpha's route order it unlike upstream's (values and shape are equal)")
ORDER = ("lerp's end of another dtype beside a weight past int64's range: upstream reads the weight first "
         "(OverflowError), ours checks the end's dtype first (RuntimeError); both refuse")
KNOWN = {80: ORDER, 304: SIZE1, 501: SIZE1, 531: SIZE1}

(answers, test_scalar_edge_calls_reach_every_class_of_answer,
 test_generated_scalar_edge_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify,
    ("equal", "both-refuse", "refused-by-name", "no-rule"),
    COUNT // 6, COUNT // 20,
    lambda p: p.splitlines()[-1][6:60],
    known=KNOWN)
