"""A fixed-seed generated comparison with upstream of the small functions of
torch.nn and torch.nn.functional in the forms the functional comparison
leaves out (nn_misc_programs.py): embedding through its module and with
frequencies, padding and indices of every integer dtype, one_hot, normalize,
glu, hardtanh, softplus, elu, leaky_relu and softmin with parameters at
their edges, their nn.Module forms and in-place forms on intermediates whose
gradients pass through the write; and the names our tables refuse, which
must keep refusing by name.

Each program runs on both sides and is judged as the functional comparison
judges its programs (test_functional_generated.classify): upstream's dtype,
shape, strides, values within the dtype's tolerance, the receiver handed
back, and upstream's gradients; or both sides refuse with the same
exception type. Refusals by name and gradients the tape has no rule for are
counted apart."""
from conftest import described_on_both, generated_comparison, reproducer_comparison
from nn_misc_programs import programs, script
from program_draws import family_count
from test_functional_generated import ACCEPTED, call_label, classify

SEED, COUNT = 20261215, family_count(600)
PROGRAMS = programs(SEED, COUNT)

# Programs whose difference is known and not yet mended (index: why).
KNOWN = {}


(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_nn_misc_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify, ACCEPTED, COUNT // 4, 20, call_label, known=KNOWN)


# The generated calls' differences, shrunk: softplus's beta and threshold
# rounded to the input's half precision (upstream's reduced types compute
# with float parameters), a finite parameter beyond float's range taken
# where upstream refuses it (softplus, leaky_relu, elu below float64), a
# complex input's infinite hardtanh bound read as an integer's, elu of
# half-precision inputs rounded twice (its exponential, then the product),
# and a clamp bound beyond the dtype's range refused beside a NaN one.
HALF_EDGES = "torch.tensor([-float('inf'), 0.0, 0.10009765625, 1.0], dtype=torch.{})"
REPRODUCERS = [
    f"F.softplus({HALF_EDGES.format('float16')}, 1e-8, 1.0)",
    f"F.softplus({HALF_EDGES.format('float16')}.repeat(40), 1e-8, 1.0)",
    "F.softplus(torch.zeros(3, dtype=torch.float16), 1e5)",
    f"F.softplus({HALF_EDGES.format('bfloat16')}, 1.0, 0.1)",
    f"F.softplus({HALF_EDGES.format('bfloat16')}.repeat(40), 1.0, 0.1)",
] + [
    call.format(dt)
    for call in ["F.softplus(torch.zeros(3, dtype=torch.{}), 1e39)", "F.softplus(torch.zeros(3, dtype=torch.{}), 1.0, -1e39)",
                 "F.leaky_relu(-torch.ones(3, dtype=torch.{}), -1e39)", "F.elu(-torch.ones(3, dtype=torch.{}), 1e39)"]
    for dt in ("float16", "bfloat16", "float32", "float64")
] + [
    "F.hardtanh(torch.complex(torch.ones(2), torch.ones(2)), -float('inf'), 2.0)",
    "F.hardtanh(torch.complex(torch.ones(2), torch.ones(2)), float('nan'), 2.0)",
    "F.hardtanh(torch.complex(torch.ones(2), torch.ones(2)), -1.0, 2.0)",
    # elu of half-precision inputs rounds once, from float.
    "F.elu(torch.tensor([-2.75], dtype=torch.float16), 1.7)",
    "F.elu(torch.tensor([-8.296875], dtype=torch.float16), 300.0)",
    "F.elu(torch.tensor([-7.65625, -3.0, -0.5], dtype=torch.bfloat16), 1.7)",
    # A NaN bound makes every element NaN; the other bound is not checked.
    "F.hardtanh(torch.ones(3, dtype=torch.float16), float('nan'), 2**40)",
    "F.hardtanh(torch.ones(3, dtype=torch.float16), -1.0, 2**40)",
    "torch.clamp(torch.ones(3, dtype=torch.float16), -1e39, float('nan'))",
    "torch.clamp(torch.ones(3, dtype=torch.int32), float('nan'), -1e39)",
    "torch.ones(3).clamp(min=1e39, max=float('nan'))",
    "torch.ones(3).clamp(min=1e39, max=2.0)",
]
reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)


# Refusals whose wording is upstream's too, word for word: one_hot names a
# negative class before one beyond the count (a count below -1 is a bound
# like any other), nn.Parameter of integers words its refusal as upstream's
# constructor does, a kernel's refusal of a dtype names its scalar type
# (ComplexFloat), and the parameters beyond float's range and the complex
# hardtanh above.
WORDING = [
    "F.one_hot(torch.tensor([3, -1, 20]), 18)",
    "F.one_hot(torch.tensor([0, 1]), -2)",
    "F.one_hot(torch.tensor([-1, 3]), -2)",
    "F.one_hot(torch.tensor([-4, -3]))",
    "torch.nn.Parameter(torch.ones(2, dtype=torch.int64))",
    "torch.nn.Embedding.from_pretrained(torch.ones(2, 2, dtype=torch.int32), freeze=False)",
    "F.softplus(torch.zeros(3, dtype=torch.float16), 1e39)",
    "F.leaky_relu(torch.zeros(3), -1e39)",
    "F.elu(torch.zeros(3, dtype=torch.bfloat16), 1e39)",
    "F.hardtanh(torch.complex(torch.ones(2), torch.ones(2)), -float('inf'), 2.0)",
    "F.leaky_relu(torch.complex(torch.ones(2), torch.ones(2)))",
    "F.softplus(torch.complex(torch.ones(2, dtype=torch.float64), torch.ones(2, dtype=torch.float64)))",
]


def test_refusal_wording_matches_upstream():
    ours, theirs = described_on_both(WORDING)
    assert [(e, o, t) for e, o, t in zip(WORDING, ours, theirs) if o != t] == []
