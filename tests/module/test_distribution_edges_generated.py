"""A fixed-seed generated comparison with upstream of torch.distributions
where test_distributions_generated.py does not reach
(distribution_edges_programs.py): Weibull, Pareto, VonMises, Kumaraswamy,
LogisticNormal, Wishart, NegativeBinomial, Multinomial, the multivariate
normal by covariance, scale_tril and precision, and every family's
parameters at zero, tiny, huge, infinite and NaN, as 0-dim tensors and
Python numbers, in float32 and float64; the transforms (exp, affine,
sigmoid, tanh, softmax, stick-breaking, power, abs, composed, a
distribution's cdf, and inverses) forward, inverse, log_abs_det_jacobian,
shapes and domain checks; KL divergences of more registered pairs; and the
arguments validation refuses.

Each program runs on both sides and is judged as distribution_programs'
classify judges it: upstream's dtype, shape, strides, values within a few
units in the last place, gradients of the leaves likewise, upstream's
exception type, the process stream left where upstream's is. A refusal by
name, or a derivative rule the tape does not have, is counted apart."""
from conftest import generated_comparison, reproducer_comparison
from distribution_edges_programs import programs, script
from distribution_programs import classify
from program_draws import family_count

SEED, COUNT = 20261218, family_count(600)
PROGRAMS = programs(SEED, COUNT)


def kind_of(program, ours, theirs):
    # A cdf near 0 or 1 is one plus an erf or an exp near minus one: a last
    # bit of the term, which upstream's vector width decides, is the
    # tolerance in absolute terms.
    return classify(program, ours, theirs, ("kl_divergence", ".cdf("))


# Programs whose difference is known and not yet mended (index: why).
KNOWN = {}

(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_distribution_edge_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, kind_of, ("equal", "both-refuse", "refused-by-name", "no-rule"),
    COUNT // 5, COUNT // 10,
    lambda p: [line for line in p.splitlines() if line.startswith(("d =", "t =", "p, q", "out ="))][0][:60],
    known=KNOWN)


# The generated programs' differences, shrunk: a KL divergence whose rule
# writes inf into its result through a mask, differentiated from that result
# itself (the root of a backward written through a view of it).
REPRODUCERS = [
    "(lambda a, s: torch.stack(torch.autograd.grad(torch.distributions.kl_divergence(torch.distributions.Pareto(0.5, a), "
    "torch.distributions.Pareto(s, 3.0)), [a, s])))(torch.tensor(2.0, dtype=torch.float64, requires_grad=True), "
    "torch.tensor(1.0, dtype=torch.float64, requires_grad=True))",
    "(lambda x: (lambda r: (r.__setitem__(torch.tensor(True), 5.0), torch.autograd.grad(r, x)[0])[1])(x * 2))"
    "(torch.tensor(2.0, requires_grad=True))",
]

reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)
