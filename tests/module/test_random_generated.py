"""A fixed-seed generated comparison with upstream of the random operators
and their streams (random_programs.py): rand, randn, randint (both forms,
every dtype, int64's limits, the 32/64-bit switch), randperm across lengths
and dtypes, the _like forms, normal in its four forms, bernoulli, multinomial
(1-D and 2-D, zero rows, sample counts at the edges), the in-place fills on
contiguous, transposed, stepped and expanded receivers, the dropouts and
nn.Dropout, the stream's calls (seeds at the edges, seed(), states saved,
restored, moved and refused, fork_rng, Generator objects), and long fills
under one thread and four.

A seed fixes every value, so each program's result must carry upstream's
dtype, shape, strides and values bit for bit (float16 and bfloat16 too), or
upstream's exception type; and every stream it touched must stand where
upstream's stands afterwards (the state's bytes and the next draw). Names
and overloads our tables do not list refuse by name; those are counted
apart."""
from conftest import generated_comparison, reproducer_comparison
from program_draws import REFUSED_BY_NAME, call_line, family_count, size1_strides_only
from random_programs import programs, script

SEED, COUNT = 20261214, family_count(600)
PROGRAMS = programs(SEED, COUNT)


def classify(ours, theirs):
    """equal | both-refuse | refused-by-name | size1-strides | different."""
    (head, grads, at), (their_head, their_grads, their_at) = ours, theirs
    if head[0] in ("exc", "harness") and any(w in head[2] for w in REFUSED_BY_NAME):
        return "refused-by-name"
    if isinstance(grads, list) and grads[:1] == ["exc"] and any(w in grads[2] for w in REFUSED_BY_NAME):
        return "refused-by-name"
    if head[0] == "harness" or at != their_at:
        return "different"
    if head[0] == "exc" or their_head[0] == "exc":
        return "both-refuse" if head[:2] == their_head[:2] else "different"
    if grads != their_grads:
        return "different"
    if head != their_head:
        return "size1-strides" if size1_strides_only(head, their_head) else "different"
    return "equal"


# Programs whose difference is known and not yet mended (index: why).
KNOWN = {}

(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_random_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, lambda p, a, b: classify(a, b),
    ("equal", "both-refuse", "refused-by-name", "size1-strides"),
    COUNT // 3, 30,
    lambda p: call_line(p)[4:44],
    known=KNOWN)


# The generated programs' differences, shrunk: rand and randn given their
# size by keyword; multinomial's race drawing its exponentials in the memory
# order of a tensor laid out like transposed weights; the random fills'
# checks of dtype and parameters before the refusal of an expanded
# receiver; normal_'s std checked before its dtype, and empty receivers of
# any dtype left as they are by normal_ and bernoulli_.
REPRODUCERS = [
    "(torch.manual_seed(0), torch.rand(size=(2, 3)))[1]",
    "(torch.manual_seed(0), torch.randn(size=[17], dtype=torch.float16))[1]",
    "(torch.manual_seed(0), torch.rand(size=(), generator=torch.Generator().manual_seed(4), dtype=torch.float64))[1]",
    "(torch.manual_seed(2), torch.multinomial(torch.tensor([[0., 5., 1., 2.], [1., 1., 1., 0.], [4., 0., 3., 1.]]).t(), 3))[1]",
    "(torch.manual_seed(3), torch.tensor([[1., 2.], [3., 4.], [5., 6.]], dtype=torch.float64).t().multinomial(1))[1]",
    "torch.zeros(3, 1, dtype=torch.int32).expand(3, 4).normal_()",
    "torch.zeros(3, 1, dtype=torch.int64).expand(3, 4).uniform_()",
    "torch.zeros(3, dtype=torch.int32).normal_(0, -1)",
    "torch.zeros(0, dtype=torch.int32).normal_()",
    "torch.zeros(2, 0, dtype=torch.bool).normal_(1.0, 2.0)",
    "torch.complex(torch.zeros(0), torch.zeros(0)).bernoulli_(0.5)",
]


reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)
