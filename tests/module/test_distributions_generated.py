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
from distribution_programs import programs, script
from program_draws import NO_RULE, REFUSED_BY_NAME, family_count, size1_strides_only, values_close

SEED, COUNT = 20261214, family_count(600)
PROGRAMS = programs(SEED, COUNT)

# Relative tolerance per dtype (the log densities and moments go through
# log, exp, lgamma and their kind, rounded to within an ulp or two on
# either side, and sums of such terms).
TOLERANCE = {"torch.float64": 1e-12, "torch.float32": 4e-6, "torch.float16": 4e-3, "torch.bfloat16": 3e-2}


def same(ours, theirs, exact, gradient=False):
    """Whether a described result of ours is upstream's."""
    if ours is None or theirs is None:
        return ours is theirs
    if ours[0] in ("exc", "harness") or theirs[0] in ("exc", "harness"):
        return ours[:2] == theirs[:2]
    if ours[0] == "seq" or theirs[0] == "seq":
        return (ours[0] == theirs[0] and len(ours[1]) == len(theirs[1])
                and all(same(a, b, exact, gradient) for a, b in zip(ours[1], theirs[1])))
    if ours[0] == "py" or theirs[0] == "py":
        return ours == theirs
    rel = 0.0 if exact else TOLERANCE.get(ours[0], 0.0)
    return ours[:2] == theirs[:2] and size1_strides_only(
        ours, theirs, lambda a, b: values_close(a[3], b[3], rel, 0.0, gradient))


def refused_by_name(r):
    return bool(r) and r[0] in ("exc", "harness") and any(w in r[2] for w in REFUSED_BY_NAME)


def classify(program, ours, theirs):
    """equal | both-refuse | refused-by-name | no-rule | different."""
    (mine, my_grads, my_next), (want, want_grads, want_next) = ours, theirs
    exact = program.startswith("# exact")
    if refused_by_name(mine):
        return "refused-by-name"
    if mine[0] == "exc" or want[0] == "exc":
        return "both-refuse" if mine[:2] == want[:2] else "different"
    # A divergence sums terms of about one that cancel: its values may be off
    # by a tolerance in absolute terms, as a gradient's are.
    if not same(mine, want, exact, "kl_divergence" in program) or my_next != want_next:
        return "different"
    if my_grads and my_grads[0] and my_grads[0][0] == "exc":
        if NO_RULE in my_grads[0][2]:
            return "no-rule"
        if refused_by_name(my_grads[0]):
            return "refused-by-name"
    if (my_grads is None) != (want_grads is None) or (my_grads and (
            len(my_grads) != len(want_grads) or not all(same(a, b, False, True) for a, b in zip(my_grads, want_grads)))):
        return "different"
    return "equal"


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
