"""A fixed-seed generated comparison with upstream of torch.distributions and
torch.nn.init as third-party programs use them (distribution_programs.py):
Normal, Uniform, Bernoulli, Categorical and OneHotCategorical (probs and
logits), Binomial, Geometric, Exponential, Laplace, Cauchy, LogNormal,
Gumbel, HalfNormal, HalfCauchy, the relaxed Bernoulli and one-hot
categorical, ContinuousBernoulli, Poisson, Independent, MixtureSameFamily,
transformed distributions (exp, affine, sigmoid, tanh, softmax and their
inverses), the multivariate normals, Dirichlet, Gamma, Beta, StudentT and
Chi2; validate_args on, off and by default, batch shapes with empty and
size-1 dimensions and broadcast parameters in four float dtypes and
transposed, stepped and expanded layouts; log_prob in, out of and at the
edge of the support, cdf, icdf, entropy, the moments, perplexity, seeded
sample and rsample, enumerate_support, expand, KL divergences between
pairs; and the nn.init fills after a seed, calculate_gain, and the
arguments both refuse.

Each program runs on both sides; the result and the gradients of its leaves
must carry upstream's dtype, shape and strides, values within a few units in
the last place (bit for bit for draws of served random operators), upstream's
exception type, and leave the process stream where upstream's is. A refusal
by name, or a derivative rule the tape does not have, where upstream
computes is counted apart."""
from conftest import generated_comparison, reproducer_comparison
from distribution_programs import classify, programs, script
from program_draws import family_count

SEED, COUNT = 20261214, family_count(600)
PROGRAMS = programs(SEED, COUNT)

# Programs whose difference is known and not yet mended (index: why).
KNOWN = {}

(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_distribution_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify, ("equal", "both-refuse", "refused-by-name", "no-rule"),
    COUNT // 4, 20,
    lambda p: [line for line in p.splitlines() if line.startswith(("d =", "p, q", "r =", "out ="))][0][:60],
    known=KNOWN)


# The generated programs' differences, shrunk: an empty tensor viewed or
# reshaped under its own sizes keeps its strides (a categorical's draws over
# an empty batch are such a view); a quotient written in place after the
# division still differentiates (the mode of a Beta or a Dirichlet
# distribution overwrites the corners of a normalised vector).
REPRODUCERS = [
    "(lambda c: (lambda m: (m.__setitem__(0, 1.0), torch.autograd.grad(m.sum(), c)[0])[1])(c * 2 / (c * 2).sum()))"
    "(torch.tensor([2.0, 3.0, 0.5], requires_grad=True))",
    "(lambda c: (lambda m: (m.__setitem__(m > 0.4, 0.0), torch.autograd.grad(m.sum(), c)[0])[1])(c / c.sum(-1, True)))"
    "(torch.tensor([[1.0, 2.0, 1.0], [2.0, 4.0, 2.0]], requires_grad=True))",
    "torch.zeros(0, 2).t().reshape(2, 0)",
    "torch.zeros(0, 2).t().view(2, 0)",
    "torch.zeros(3, 0, 4).transpose(0, 2).reshape(4, 0, 3)",
    "torch.zeros(3, 0, 4)[:, :, ::2].view(3, 0, 2)",
    "(torch.manual_seed(0), torch.distributions.Categorical(probs=torch.ones(0, 2)).sample((2,)))[1]",
]

reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)
