"""A seeded generator of programs that reach torch.distributions where
distribution_programs.py does not: the families it leaves out (Weibull,
Pareto, VonMises, Kumaraswamy, LogisticNormal, Wishart, NegativeBinomial,
Multinomial, the multivariate normal by scale_tril and by precision), every
family's parameters at their edges (zero, the tiny and the huge, the
infinities and NaN) and as 0-dim tensors or Python numbers, the transforms
on their own (forward, inverse, log_abs_det_jacobian, the shapes and the
checks of their domains), the KL divergences of more registered pairs, and
the arguments validation refuses. Programs run with distribution_programs'
runner (its `P` draws the edge kinds too) and are judged by its classes."""

import re

from distribution_programs import FLOATS, Gen as BaseGen, script  # noqa: F401  (script: the runner)
from program_draws import draw_programs

BATCHES = [(), (), (3,), (3,), (2, 3), (1,), (2, 1)]
DTYPES = ["float32", "float32", "float64", "float64"]


class Gen(BaseGen):
    """Draws what one program is made of, a parameter at its edges at times."""

    def param(self, batch, dtype, kind, edge=0.25):
        r = self.rng.random()
        if r < 0.1 and dtype == "float32":
            return {"pos": "2.5", "loc": "-1.5", "prob": "0.3", "logit": "-0.4", "unit": "0.6"}[kind]
        if r < 0.18:
            return f"torch.tensor({self.pick(0.7, 1.3, 3.0)}, dtype=torch.{dtype})"
        if r < 0.3 and batch:
            return self.P(batch[1:], dtype, kind)
        return self.P(batch, dtype, kind + "_edge" if self.chance(edge) else kind)


def _family(name, params, support, event=0):
    """A family whose parameters are each of `params`' kinds, with values in `support`."""
    def make(g, batch, dt):
        k = g.pick(2, 3) if event else 0
        shape = batch + ((k,) if event else ())
        args = ", ".join(g.param(shape, dt, p) for p in params)
        return f"D.{name}({args}{g.validate()})", (support, k) if event else support, (k,) if event else ()
    return make


def _counted(name):
    def make(g, batch, dt):
        count = g.pick("10", "4.0", "0", g.P(batch, dt, "count", False), g.P(batch, dt, "count_edge", False))
        kind = g.pick("probs", "logits")
        param = g.P(batch, dt, ("prob" if kind == "probs" else "logit") + g.pick("", "_edge"))
        return f"D.{name}({count}, {kind}={param}{g.validate()})", "count", ()
    return make


def _multinomial(g, batch, dt):
    k = g.pick(1, 2, 3)
    kind = g.pick("probs", "logits")
    param = g.P(batch + (k,), dt, ("prob" if kind == "probs" else "logit") + g.pick("", "", "_edge"))
    return f"D.Multinomial({g.pick(1, 4, 10, 0)}, {kind}={param}{g.validate()})", ("counts", k), (k,)


def _mvn(g, batch, dt):
    k = g.pick(1, 2, 3)
    loc = g.P(batch + (k,), dt, g.pick("loc", "loc", "loc_edge"))
    a = g.P((k, k), dt, "loc", False)
    spd = f"({a} @ {a}.mT + torch.eye({k}, dtype=torch.{dt}))"
    form = g.pick(f"covariance_matrix={spd}", f"scale_tril=torch.linalg.cholesky({spd})", f"precision_matrix={spd}",
                  f"scale_tril={g.P((k, k), dt, 'loc', False)}.tril()")
    return f"D.MultivariateNormal({loc}, {form}{g.validate()})", "real", (k,)


def _wishart(g, batch, dt):
    k = g.pick(1, 2, 3)
    a = g.P((k, k), dt, "loc", False)
    spd = f"({a} @ {a}.mT + torch.eye({k}, dtype=torch.{dt}))"
    form = g.pick(f"covariance_matrix={spd}", f"scale_tril=torch.linalg.cholesky({spd})", f"precision_matrix={spd}")
    df = g.pick(f"{k + 1.5}", f"torch.tensor({k + 0.5}, dtype=torch.{dt})", g.P(batch, dt, "pos"))
    return f"D.Wishart({df}, {form}{g.validate()})", ("spd", k), (k, k)


def _logistic_normal(g, batch, dt):
    k = g.pick(1, 2, 3)
    return (f"D.LogisticNormal({g.P(batch + (k,), dt, 'loc')}, {g.P(batch + (k,), dt, 'pos')}{g.validate()})",
            ("simplex", k + 1), (k + 1,))


def _uniform(g, batch, dt):
    low = g.P(batch, dt, g.pick("loc", "loc_edge"))
    return f"D.Uniform({low}, {low} + {g.P(batch, dt, g.pick('pos', 'pos_edge'))}{g.validate()})", "unitish", ()


def _von_mises(g, batch, dt):
    conc = g.param(batch, dt, "pos")
    return f"D.VonMises({g.param(batch, dt, 'loc')}, {conc}{g.validate()})", "real", ()


def _categorical(name):
    def make(g, batch, dt):
        k = g.pick(1, 2, 3, 4)
        kind = g.pick("probs", "logits")
        param = g.P(batch + (k,), dt, ("prob" if kind == "probs" else "logit") + g.pick("", "_edge"))
        support = ("cat", k) if name == "Categorical" else ("onehot", k)
        return f"D.{name}({kind}={param}{g.validate()})", support, () if name == "Categorical" else (k,)
    return make


def _relaxed_bernoulli(g, batch, dt):
    temp = g.pick("torch.tensor(0.5)", "0.1", g.P((), dt, "pos"))
    kind = g.pick("probs", "logits")
    param = g.P(batch, dt, ("prob" if kind == "probs" else "logit") + g.pick("", "_edge"))
    return f"D.RelaxedBernoulli({temp}, {kind}={param}{g.validate()})", "unit", ()


def _independent(g, batch, dt):
    batch = batch or (3,)
    inner = g.pick(f"D.Gamma({g.P(batch, dt, 'pos')}, {g.P(batch, dt, 'pos_edge')})",
                   f"D.Laplace({g.P(batch, dt, 'loc_edge')}, {g.P(batch, dt, 'pos')})",
                   f"D.Bernoulli(logits={g.P(batch, dt, 'logit_edge')})")
    support = "pos" if "Gamma" in inner else "real" if "Laplace" in inner else "bits"
    return f"D.Independent({inner}, {g.pick(1, len(batch))}{g.validate()})", support, ()


def _transformed(g, batch, dt):
    base = f"D.Normal({g.param(batch, dt, 'loc')}, {g.param(batch, dt, 'pos')})"
    form, support = g.pick(("[T.PowerTransform(2.0), T.ExpTransform()]", "pos"),
                           ("[T.ExpTransform(), T.PowerTransform(0.5)]", "pos"),
                           ("[T.TanhTransform(), T.AffineTransform(1.0, 0.5)]", "unitish"),
                           ("T.ComposeTransform([T.SigmoidTransform(), T.AffineTransform(-1.0, 2.0)])", "unitish"),
                           ("[T.AffineTransform(0.0, -2.0), T.ExpTransform().inv]", "real"),
                           ("[T.ExpTransform(), T.ExpTransform()]", "pos"))
    return f"D.TransformedDistribution({base}, {form}{g.validate()})", support, ()


def _mixed_numbers(g, batch, dt):
    """A Python number beside a tensor parameter of either dtype."""
    name, kinds, support = g.pick(("Normal", ("loc", "pos"), "real"), ("Gamma", ("pos", "pos"), "pos"),
                                  ("Uniform", ("loc", "loc"), "unitish"), ("Laplace", ("loc", "pos"), "real"))
    number = g.pick("2.0", "0.5", "3", "float('inf')", "1e-30")
    args = [number, g.P(batch, dt, kinds[1])] if g.chance(0.5) else [g.P(batch, dt, kinds[0]), number]
    return f"D.{name}({', '.join(args)}{g.validate()})", support, ()


CONSTRUCTORS = [
    (_family("Normal", ("loc", "pos"), "real"), 4), (_family("LogNormal", ("loc", "pos"), "pos"), 3),
    (_uniform, 3), (_family("Exponential", ("pos",), "pos"), 3), (_family("Laplace", ("loc", "pos"), "real"), 3),
    (_family("Cauchy", ("loc", "pos"), "real"), 3), (_family("Gamma", ("pos", "pos"), "pos"), 5),
    (_family("Beta", ("pos", "pos"), "unit"), 5), (_family("Chi2", ("pos",), "pos"), 3),
    (_family("StudentT", ("pos", "loc", "pos"), "real"), 4), (_family("Dirichlet", ("pos",), "simplex", 1), 3),
    (_family("Bernoulli", ("prob",), "bits"), 2), (_family("Poisson", ("pos",), "count"), 3),
    (_family("Geometric", ("prob",), "count"), 2), (_counted("Binomial"), 3), (_counted("NegativeBinomial"), 4),
    (_multinomial, 3), (_mvn, 4), (_wishart, 2), (_logistic_normal, 2),
    (_family("Gumbel", ("loc", "pos"), "real"), 2), (_family("Weibull", ("pos", "pos"), "pos"), 4),
    (_family("Pareto", ("pos", "pos"), "pos"), 4), (_von_mises, 3), (_family("ContinuousBernoulli", ("prob",), "unit"), 3),
    (_family("Kumaraswamy", ("pos", "pos"), "unit"), 4), (_family("HalfNormal", ("pos",), "pos"), 2),
    (_family("HalfCauchy", ("pos",), "pos"), 2), (_categorical("Categorical"), 4),
    (_categorical("OneHotCategorical"), 2), (_relaxed_bernoulli, 2), (_independent, 2), (_transformed, 4),
    (_mixed_numbers, 4),
]

VALUE_KINDS = {"real": "real", "pos": "posval", "unit": "unit_edge", "unitish": "real", "count": "count",
               "bits": "bits"}


def value(g, support, batch, event, dt):
    """A value to score: in the support, at its edges, or outside it."""
    shape = g.pick(batch, batch, (2,) + batch) + event
    if g.chance(0.12):
        # A category is a value's integer: NaN and the infinities convert to
        # an integer each processor chooses (upstream's too); categories out
        # of range instead.
        categorical = isinstance(support, tuple) and support[0] in ("cat", "onehot")
        return g.P(shape, dt, "count" if categorical else "out", False)
    if isinstance(support, tuple):
        kind, k = support
        if kind == "simplex":
            return f"{g.P(shape, dt, 'pos', False)}.softmax(-1)"
        if kind == "counts":
            return f"{g.P(shape, dt, 'count', False)}"
        if kind == "cat":
            return g.pick(f"torch.randint(0, {k}, {tuple(shape)!r})", f"torch.full({tuple(shape)!r}, {k - 1}.0)")
        if kind == "onehot":
            return f"torch.nn.functional.one_hot(torch.randint(0, {k}, {tuple(shape[:-1])!r}), {k}).to(torch.{dt})"
        a = g.P(shape, dt, "loc", False)
        return f"({a} @ {a}.mT + torch.eye({k}, dtype=torch.{dt}))"
    if g.chance(0.1):
        # A Python number, or integers of another dtype.
        return g.pick("1.0", "0", "2", f"torch.randint(0, 3, {tuple(shape)!r})",
                      f"torch.randint(0, 2, {tuple(shape)!r}).bool()", f"torch.ones({tuple(shape)!r}, dtype=torch.int32)")
    edge = "_edge" if g.chance(0.3) and support != "bits" else ""
    return g.P(shape, dt, VALUE_KINDS[support] + edge, g.chance(0.3) and support in ("real", "pos", "unit"))


def gen_distribution(g):
    make = g.pick(*[f for f, w in CONSTRUCTORS for _ in range(w)])
    batch, dt = g.pick(*BATCHES), g.pick(*DTYPES)
    ctor, support, event = make(g, batch, dt)
    head = f"torch.manual_seed({g.seed % 1000})\nd = {ctor}\n"
    op = g.pick("log_prob", "log_prob", "log_prob", "log_prob", "entropy", "entropy", "mean", "mode", "variance",
                "stddev", "cdf", "cdf", "icdf", "icdf", "perplexity", "enumerate_support", "expand", "shapes", "check",
                "sample", "rsample")
    if op in ("sample", "rsample", "enumerate_support") and "_edge" in ctor:
        # Drawing with a huge or infinite rate or count does not end.
        op = "mean"
    if op == "log_prob":
        return head + f"out = d.log_prob({value(g, support, batch, event, dt)})\n"
    if op in ("sample", "rsample"):
        return head + f"out = d.{op}({g.sample_shape()})\n"
    if op in ("entropy", "perplexity", "enumerate_support"):
        return head + f"out = d.{op}({g.pick('', 'expand=False') if op == 'enumerate_support' else ''})\n"
    if op in ("cdf", "icdf"):
        kind = "unit_edge" if op == "icdf" else VALUE_KINDS.get(support, "real") if isinstance(support, str) else "real"
        return head + f"out = d.{op}({g.P(g.pick(batch, (2,) + batch), dt, kind + g.pick('', '_edge'), g.chance(0.3))})\n"
    if op == "expand":
        return head + f"e = d.expand({(2,) + batch!r})\nout = [e, e.mean, e.log_prob({value(g, support, batch, event, dt)})]\n"
    if op == "shapes":
        return head + f"out = [d, d.batch_shape, d.event_shape]\n"
    if op == "check":
        return head + f"out = d.support.check({value(g, support, batch, event, dt)})\n"
    return head + f"out = d.{op}\n"


# Transforms over values of their domain (kind of draw, the event size the
# draw needs, or 0).
TRANSFORMS = [
    ("T.ExpTransform()", "real", 0), ("T.ExpTransform().inv", "posval", 0), ("T.SigmoidTransform()", "real", 0),
    ("T.SigmoidTransform().inv", "unit_edge", 0), ("T.TanhTransform()", "real", 0),
    ("T.AffineTransform({loc}, {scale})", "real", 0), ("T.AffineTransform({loc}, {scale}, event_dim=1)", "real", 3),
    ("T.PowerTransform({expo})", "posval", 0), ("T.PowerTransform({expo}).inv", "posval", 0),
    ("T.SoftmaxTransform()", "real", 3), ("T.StickBreakingTransform()", "real", 3),
    ("T.StickBreakingTransform().inv", "simplex", 4), ("T.AbsTransform()", "real", 0),
    ("T.ComposeTransform([T.AffineTransform({loc}, {scale}), T.ExpTransform()])", "real", 0),
    ("T.ComposeTransform([T.ExpTransform(), T.PowerTransform({expo})])", "real", 0),
    ("T.ComposeTransform([T.SigmoidTransform(), T.AffineTransform(0.0, {scale})])", "real", 0),
    ("T.ComposeTransform([T.TanhTransform(), T.AffineTransform({loc}, 2.0)]).inv", "real", 0),
    ("T.CumulativeDistributionTransform(D.Normal({loc}, 2.0))", "real", 0),
    ("D.biject_to(D.constraints.positive)", "real", 0), ("D.biject_to(D.constraints.interval(-1.0, 2.0))", "real", 0),
    ("D.transform_to(D.constraints.simplex)", "real", 3), ("D.biject_to(D.constraints.greater_than(1.5))", "real", 0),
    ("D.biject_to(D.constraints.unit_interval).inv", "unit_edge", 0),
]


def gen_transform(g):
    form, kind, k = g.pick(*TRANSFORMS)
    batch, dt = g.pick(*BATCHES), g.pick(*DTYPES)
    t = form.format(loc=g.pick("1.0", "-0.5", g.P(batch, dt, "loc")), scale=g.pick("2.0", "-3.0", "0.0", g.P(batch, dt, "pos")),
                    expo=g.pick("2.0", "0.5", "-1.0", "3", g.P(batch, dt, "pos")))
    shape = batch + ((k,) if k else ())
    edge = "_edge" if g.chance(0.25) else ""
    x = f"{g.P(shape, dt, 'pos', False)}.softmax(-1)" if kind == "simplex" else g.P(shape, dt, kind + edge, g.chance(0.5))
    head = f"t = {t}\nx = {x}\n"
    op = g.pick("forward", "forward", "inverse", "ladj", "ladj", "ladj", "shapes", "check")
    if op == "forward":
        return head + "out = t(x)\n"
    if op == "inverse":
        return head + "out = t.inv(t(x))\n"
    if op == "ladj":
        return head + "out = t.log_abs_det_jacobian(x, t(x))\n"
    if op == "shapes":
        return head + f"out = [t.forward_shape({tuple(shape)!r}), t.inverse_shape({tuple(shape)!r}), t.event_dim, t.bijective, t.sign if t.bijective and not isinstance(t, T.ComposeTransform) else None]\n"
    return head + "out = [t.domain.check(x), t.codomain.check(t(x))]\n"


# Registered pairs ({l} a location, {p} positive, {q} a probability, {k} a
# positive vector, {lk} logits of a vector).
KL_PAIRS = [
    ("D.Gamma({p}, {p})", "D.Gamma({p}, {p})"), ("D.Beta({p}, {p})", "D.Beta({p}, {p})"),
    ("D.Dirichlet({k})", "D.Dirichlet({k})"), ("D.Exponential({p})", "D.Gamma({p}, {p})"),
    ("D.Gamma({p}, {p})", "D.Exponential({p})"), ("D.Binomial(5, probs={q})", "D.Binomial(5, probs={q})"),
    ("D.Pareto({p}, {p})", "D.Pareto({p}, {p})"), ("D.Normal({l}, {p})", "D.Gumbel({l}, {p})"),
    ("D.Uniform({l}, {l} + 2)", "D.Gamma({p}, {p})"), ("D.Uniform({q}, {q} + 0.5)", "D.Beta({p}, {p})"),
    ("D.Uniform({l}, {l} + 1)", "D.Exponential({p})"), ("D.Uniform({l}, {l} + 1)", "D.Gumbel({l}, {p})"),
    ("D.Laplace({l}, {p})", "D.Normal({l}, {p})"), ("D.Cauchy({l}, {p})", "D.Cauchy({l}, {p})"),
    ("D.Exponential({p})", "D.Normal({l}, {p})"), ("D.Gamma({p}, {p})", "D.Normal({l}, {p})"),
    ("D.Beta({p}, {p})", "D.Normal({l}, {p})"), ("D.Beta({p}, {p})", "D.Exponential({p})"),
    ("D.Beta({p}, {p})", "D.Uniform({l} - 3, {l} + 3)"), ("D.Poisson({p})", "D.Poisson({p})"),
    ("D.Gumbel({l}, {p})", "D.Normal({l}, {p})"), ("D.Pareto({p}, {p})", "D.Exponential({p})"),
    ("D.Pareto({p}, {p})", "D.Normal({l}, {p})"), ("D.Pareto({p}, {p})", "D.Gamma({p}, {p})"),
    ("D.Geometric(probs={q})", "D.Geometric(probs={q})"), ("D.Bernoulli(logits={l})", "D.Poisson({p})"),
    ("D.Categorical(probs={k})", "D.Categorical(logits={lk})"),
    ("D.MultivariateNormal({lv}, scale_tril={tril})", "D.MultivariateNormal({lv}, covariance_matrix={spd})"),
    ("D.LowRankMultivariateNormal({lv}, {fac}, {kk})", "D.MultivariateNormal({lv}, scale_tril={tril})"),
    ("D.LowRankMultivariateNormal({lv}, {fac}, {kk})", "D.LowRankMultivariateNormal({lv}, {fac}, {kk})"),
    ("D.MultivariateNormal({lv}, precision_matrix={spd})", "D.LowRankMultivariateNormal({lv}, {fac}, {kk})"),
    ("D.Normal({l}, {p})", "D.Normal({l}, {p})"), ("D.Chi2({p})", "D.Chi2({p})"),
    ("D.HalfNormal({p})", "D.HalfNormal({p})"), ("D.Kumaraswamy({p}, {p})", "D.Beta({p}, {p})"),
    ("D.ContinuousBernoulli(logits={l})", "D.Exponential({p})"), ("D.Weibull({p}, {p})", "D.Weibull({p}, {p})"),
    ("D.Independent(D.Gamma({k}, {k}), 1)", "D.Independent(D.Gamma({k}, {k}), 1)"),
    ("D.Bernoulli(probs={q})", "D.Bernoulli(probs={q})"), ("D.Categorical(probs={k})", "D.Categorical(probs={k})"),
    ("D.OneHotCategorical(probs={k})", "D.OneHotCategorical(logits={lk})"),
    ("D.Uniform({l}, {l} + 1)", "D.Uniform({l} - 1, {l} + 2)"), ("D.Uniform({l}, {l} + {p})", "D.Normal({l}, {p})"),
]


def gen_kl(g):
    batch = g.pick((), (3,), (2, 3), (1,))
    dt = g.pick(*DTYPES)
    edge = g.chance(0.2)
    a = g.P((3, 3), dt, "loc", False)
    spd = f"({a} @ {a}.mT + torch.eye(3, dtype=torch.{dt}))"
    fills = {"spd": spd, "tril": f"torch.linalg.cholesky({spd})"}
    pair = g.pick(*KL_PAIRS)

    kinds = {"l": (batch, "loc"), "p": (batch, "pos"), "q": (batch, "prob"), "k": (batch + (3,), "pos"),
             "lk": (batch + (3,), "logit"), "lv": (batch + (3,), "loc"), "fac": (batch + (3, 2), "loc"),
             "kk": (batch + (3,), "pos")}

    def fill(m):
        if m.group(1) in fills:
            return fills[m.group(1)]
        shape, kind = kinds[m.group(1)]
        return g.P(shape, dt, kind + ("_edge" if edge and kind in ("loc", "pos", "prob") and g.chance(0.3) else ""))

    sides = [re.sub(r"[{](\w+)[}]", fill, side) for side in pair]
    return f"p, q = {sides[0]}, {sides[1]}\nout = D.kl_divergence(p, q)\n"


def gen_bad(g):
    """Arguments upstream's validation refuses, and calls it refuses by their kind."""
    dt = g.pick("float32", "float64")
    x = g.P((3,), dt, "loc", False)
    p = g.P((3,), dt, "pos", False)
    return "out = " + g.pick(
        f"D.Gamma(-{p}, 1.0, validate_args=True)", f"D.Gamma({p}, torch.tensor(float('nan')), validate_args=True)",
        f"D.Beta({p}, {p}, validate_args=True).log_prob(torch.tensor(1.5, dtype=torch.{dt}))",
        f"D.Dirichlet(torch.tensor([1.0, -1.0]), validate_args=True)",
        f"D.Dirichlet({p}, validate_args=True).log_prob({p})", f"D.Chi2(-{p}, validate_args=True)",
        f"D.StudentT(0.0, validate_args=True)", f"D.Weibull({p}, -{p}, validate_args=True)",
        f"D.Pareto({p}, {p}, validate_args=True).log_prob(torch.zeros(3, dtype=torch.{dt}))",
        f"D.VonMises({x}, -{p}, validate_args=True)", f"D.Kumaraswamy({p}, 0.0, validate_args=True)",
        f"D.NegativeBinomial(-1.0, 0.5, validate_args=True)", f"D.NegativeBinomial(3.0, 1.5, validate_args=True)",
        "D.Multinomial(3, torch.tensor([0.2, 0.8]), validate_args=True).log_prob(torch.tensor([1.0, 1.0]))",
        "D.Multinomial(torch.tensor(3), torch.tensor([0.2, 0.8]))", "D.Multinomial(3, torch.tensor([0.2, 0.8])).entropy()",
        f"D.MultivariateNormal({x}, covariance_matrix=-torch.eye(3), validate_args=True)",
        f"D.MultivariateNormal({x})", f"D.MultivariateNormal({x}, torch.eye(3), scale_tril=torch.eye(3))",
        f"D.LowRankMultivariateNormal({x}, torch.ones(3, 1), -{p}, validate_args=True)",
        "D.Wishart(1.0, torch.eye(3), validate_args=True)", "D.Wishart(4.0, -torch.eye(2), validate_args=True)",
        f"D.Poisson({p}, validate_args=True).log_prob(torch.tensor([0.5, 1.0, 2.0]))",
        f"D.Binomial(5, probs={x}.sigmoid(), validate_args=True).log_prob(torch.tensor([6.0, 1.0, 0.0]))",
        f"D.Normal({x}, 1.0).cdf(torch.zeros(2, dtype=torch.{dt}))", f"D.Gamma({p}, {p}).icdf(torch.rand(3))",
        f"D.StudentT({p}).cdf({x})", f"D.Beta({p}, {p}).cdf(torch.rand(3))", f"D.Weibull({p}, {p}).icdf(torch.rand(3))",
        f"D.VonMises({x}, {p}).cdf({x})", f"D.Poisson({p}).enumerate_support()", f"D.Dirichlet({p}).entropy().exp().icdf",
        f"D.LogisticNormal({x}, {p}).entropy()", "T.PowerTransform(2.0).log_abs_det_jacobian(torch.tensor([-1.0]), 1.0)",
        f"D.ContinuousBernoulli(probs={x}.sigmoid(), validate_args=True).log_prob(torch.tensor([2.0, 0.0, 1.0]))",
        "D.Binomial(3.5, probs=torch.tensor(0.3), validate_args=True)",
        f"D.Independent(D.Normal({x}, {p}), 1).enumerate_support()",
    ) + "\n"


GENERATORS = [(gen_distribution, 60), (gen_transform, 18), (gen_kl, 14), (gen_bad, 8)]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)
