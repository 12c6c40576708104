"""A seeded generator of programs written the way third-party code uses
torch.distributions and torch.nn.init, and the runner both sides execute
them with.

A program seeds the process stream, builds a distribution from drawn
parameters (with validate_args on, off or left to the default) and binds
`out` to one of its answers: log_prob (values in, out of and at the edge of
the support), cdf, icdf, entropy, mean, mode, variance, stddev, perplexity,
sample and rsample over a sample shape, enumerate_support, expand, or a KL
divergence between a pair; or it fills a fresh tensor with an nn.init
initialiser, or asks calculate_gain. Parameters are made by `P` from values
a seeded Python generator draws (the same on both sides whatever the torch
build), in a dtype and a layout; those marked for it are leaves, and the
runner takes the gradient of `out` for them with torch.autograd.grad.

Every answer is [the result, its gradients, the next float64 draw of the
process stream]: a program that draws from the stream draws as many numbers
as upstream's does. A program whose first line is `# exact` has its values
compared bit for bit (a draw through served random operators and exact
arithmetic only)."""

from program_draws import (CHILD_SIDE, NO_RULE, REFUSED_BY_NAME, Draws, draw_programs, size1_strides_only,
                           values_close)

RUNNER = r'''
import json, math, random, warnings
warnings.simplefilter("ignore")
import torch
import torch.distributions as D
import torch.distributions.transforms as T
import torch.nn.init as init
''' + CHILD_SIDE + r'''
def draw(kind, n, rng):
    if kind == "loc":
        return [rng.gauss(0.0, 2.0) for _ in range(n)]
    if kind == "pos":
        return [rng.uniform(0.2, 3.0) if rng.random() < 0.9 else rng.choice([1e-3, 30.0, 1.0]) for _ in range(n)]
    if kind == "prob":
        return [rng.uniform(0.05, 0.95) if rng.random() < 0.85 else rng.choice([0.0, 1.0, 0.5, 1e-6, 0.999999])
                for _ in range(n)]
    if kind == "logit":
        return [rng.gauss(0.0, 2.0) if rng.random() < 0.9 else rng.choice([-30.0, 30.0, 0.0, -100.0]) for _ in range(n)]
    if kind == "unit":
        return [rng.uniform(0.02, 0.98) for _ in range(n)]
    if kind == "unit_edge":
        return [rng.choice([0.0, 1.0, 1e-7, 0.9999999, 0.5]) if rng.random() < 0.4 else rng.uniform(0.0, 1.0)
                for _ in range(n)]
    if kind == "real":
        return [rng.gauss(0.0, 2.0) if rng.random() < 0.8 else rng.choice([0.0, 1e-30, -40.0, 40.0, 1e4])
                for _ in range(n)]
    if kind == "posval":
        return [rng.uniform(0.05, 5.0) if rng.random() < 0.85 else rng.choice([0.0, 1e-30, 100.0]) for _ in range(n)]
    if kind == "out":
        # Outside most supports, and the values no support holds.
        return [rng.choice([-1.0, 2.0, -0.5, 1.5, float("nan"), float("inf"), float("-inf"), 0.5, 3.0])
                for _ in range(n)]
    if kind == "count":
        return [float(rng.randint(0, 5)) for _ in range(n)]
    if kind == "bits":
        return [float(rng.randint(0, 1)) for _ in range(n)]
    # The edges of a parameter's or a value's range beside ordinary draws:
    # zero, the tiny and the huge, the infinities and NaN.
    if kind in EDGES:
        return [rng.choice(EDGES[kind]) if rng.random() < 0.35 else draw(kind[:-5], 1, rng)[0] for _ in range(n)]
    raise ValueError(kind)

EDGES = {
    "pos_edge": [0.0, 1e-30, 1e-6, 1e20, float("inf"), float("nan"), 1.0],
    "loc_edge": [0.0, -1e20, 1e20, float("inf"), float("-inf"), float("nan"), 1e-30],
    "prob_edge": [0.0, 1.0, 1e-30, 1e-7, 0.9999999, float("nan")],
    "logit_edge": [-1e20, 1e20, float("inf"), float("-inf"), float("nan"), 0.0],
    "real_edge": [0.0, -0.0, 1e-30, -1e20, 1e20, float("inf"), float("-inf"), float("nan")],
    "posval_edge": [0.0, 1e-30, 1e-6, 1e20, float("inf"), float("nan")],
    "unit_edge_edge": [0.0, 1.0, 1e-30, 1e-7, 0.9999999, float("nan"), -0.0],
    "count_edge": [0.0, 1e6, float("inf"), float("nan"), -1.0],
}

LEAVES = []

def P(shape, dtype, kind, seed, layout="c", grad=False):
    """A tensor of `shape` from draw(kind) in `layout` (c, t, s, e as the
    shared base_shape tells them); with `grad` the dense tensor below is a
    leaf that takes a gradient."""
    rng = random.Random(seed)
    shape = tuple(shape)
    dt = getattr(torch, dtype)
    layout, dense = base_shape(shape, layout)
    vals = draw(kind, math.prod(dense), rng)
    if dt.is_floating_point:
        # Through float32: the two libraries round a float64 to float16 differently.
        base = torch.tensor(vals, dtype=torch.float64).to(torch.float32).to(dt).reshape(dense)
    else:
        base = torch.tensor([int(v) if v == v and abs(v) < 1e9 else 0 for v in vals], dtype=dt).reshape(dense)
    if grad and dt.is_floating_point:
        base.requires_grad_(True)
        LEAVES.append(base)
    return laid_out(base, layout, shape)

def tell(r):
    if isinstance(r, (torch.Size, D.Distribution)):
        return ["py", repr(r) if isinstance(r, torch.Size) else [type(r).__name__, list(r.batch_shape), list(r.event_shape)]]
    return in_doubles(r)

def run(program):
    ns = {"torch": torch, "D": D, "T": T, "init": init, "P": P, "math": math}
    # Programs that do not seed the stream themselves start from the same place.
    torch.manual_seed(0)
    answer = run_with_gradients(program, ns, LEAVES, tell, lambda r: torch.ones_like(r))
    return answer + [torch.rand((), dtype=torch.float64).item()]

print(json.dumps([run(p) for p in PROGRAMS]))
'''

FLOATS = ["float32", "float32", "float32", "float64", "float64", "float16", "bfloat16"]
BATCHES = [(), (), (1,), (3,), (3,), (2, 3), (4, 1), (0,), (2, 0)]
EXACT = ("Normal", "Uniform", "Bernoulli", "Categorical", "OneHotCategorical")


class Gen(Draws):
    """Draws the pieces of one program."""

    def P(self, shape, dtype, kind, grad=None):
        if grad is None:
            grad = dtype in FLOATS and self.chance(0.5)
        return f"P({tuple(shape)!r}, {dtype!r}, {kind!r}, {self.next_seed()}, {self.layout(shape)!r}, {grad})"

    def param(self, batch, dtype, kind):
        """A parameter of `batch` shape, or one that broadcasts to it, or a Python number."""
        r = self.rng.random()
        # A Python number makes a float32 parameter: drawn beside float32 ones only.
        if r < 0.12 and dtype == "float32":
            return {"pos": "1.5", "loc": "-0.5", "prob": "0.25", "logit": "0.7", "unit": "0.3"}[kind]
        if r < 0.25 and batch:
            return self.P((1,) * len(batch) if self.chance(0.5) else batch[1:], dtype, kind)
        return self.P(batch, dtype, kind)

    def validate(self):
        return self.pick("", "", ", validate_args=True", ", validate_args=False")

    def sample_shape(self):
        return self.pick("()", "(2,)", "(3,)", "(2, 1)", "(0,)", "torch.Size([2])")


def _continuous(name, params, support):
    def make(g, batch, dt):
        args = ", ".join(g.param(batch, dt, k) for k in params)
        return f"D.{name}({args}{g.validate()})", support, ()
    return make


def _logits_or_probs(name, event):
    def make(g, batch, dt):
        k = g.pick(1, 2, 3, 4) if event else 0
        shape = batch + ((k,) if event else ())
        if g.chance(0.5):
            param = f"probs={g.P(shape, dt, 'prob')}" if not event or g.chance(0.7) else \
                f"probs={g.P(shape, dt, 'prob')}.softmax(-1)"
        else:
            param = f"logits={g.P(shape, dt, 'logit')}"
        support = ("cat", k) if name == "Categorical" else ("onehot", k) if event else "bits"
        return f"D.{name}({param}{g.validate()})", support, (k,) if name == "OneHotCategorical" else ()
    return make


def _relaxed(name, event):
    def make(g, batch, dt):
        k = g.pick(2, 3) if event else 0
        shape = batch + ((k,) if event else ())
        temp = g.pick("torch.tensor(0.5)", "torch.tensor(2.0)", g.P((), dt, "pos"))
        param = f"probs={g.P(shape, dt, 'prob')}" if g.chance(0.5) else f"logits={g.P(shape, dt, 'logit')}"
        return f"D.{name}({temp}, {param}{g.validate()})", "unit" if not event else ("simplex", k), (k,) if event else ()
    return make


def _binomial(g, batch, dt):
    count = g.pick("10", "3", "0", g.P(batch, dt, "count", False))
    param = f"probs={g.P(batch, dt, 'prob')}" if g.chance(0.6) else f"logits={g.P(batch, dt, 'logit')}"
    return f"D.Binomial({count}, {param}{g.validate()})", "count", ()


def _geometric(g, batch, dt):
    param = f"probs={g.P(batch, dt, 'prob')}" if g.chance(0.6) else f"logits={g.P(batch, dt, 'logit')}"
    return f"D.Geometric({param}{g.validate()})", "count", ()


def _continuous_bernoulli(g, batch, dt):
    param = f"probs={g.P(batch, dt, 'prob')}" if g.chance(0.6) else f"logits={g.P(batch, dt, 'logit')}"
    return f"D.ContinuousBernoulli({param}{g.validate()})", "unit", ()


def _independent(g, batch, dt):
    if not batch:
        batch = (2,)
    inner = f"D.Normal({g.P(batch, dt, 'loc')}, {g.P(batch, dt, 'pos')})"
    n = g.pick(1, 1, len(batch))
    return f"D.Independent({inner}, {n}{g.validate()})", "real", ()


def _mixture(g, batch, dt):
    k = g.pick(1, 2, 3)
    mix = f"D.Categorical(logits={g.P(batch + (k,), dt, 'logit')})"
    comp = f"D.Normal({g.P(batch + (k,), dt, 'loc')}, {g.P(batch + (k,), dt, 'pos')})"
    return f"D.MixtureSameFamily({mix}, {comp}{g.validate()})", "real", ()


TRANSFORMS = ["T.ExpTransform()", "T.AffineTransform(1.0, 2.0)", "T.AffineTransform(0.5, -3.0)",
              "T.SigmoidTransform()", "T.TanhTransform()", "T.ExpTransform().inv", "T.SigmoidTransform().inv"]


def _transformed(g, batch, dt):
    ts = [g.pick(*TRANSFORMS) for _ in range(g.pick(1, 1, 2))]
    if batch and g.chance(0.2):
        base = f"D.Independent(D.Normal({g.P(batch, dt, 'loc')}, {g.P(batch, dt, 'pos')}), 1)"
        ts = g.pick(["T.SoftmaxTransform()"], ["T.ExpTransform()"], ["T.AffineTransform(1.0, 2.0, event_dim=1)"])
    else:
        base = f"D.Normal({g.param(batch, dt, 'loc')}, {g.param(batch, dt, 'pos')})"
    return f"D.TransformedDistribution({base}, [{', '.join(ts)}]{g.validate()})", "real", ()


def _mvn(g, batch, dt):
    k = g.pick(1, 2, 3)
    loc = g.P(batch + (k,), dt, "loc")
    if g.chance(0.5):
        a = g.P((k, k), dt, "loc", False)
        return f"D.MultivariateNormal({loc}, covariance_matrix={a} @ {a}.mT + torch.eye({k}){g.validate()})", "real", (k,)
    return (f"D.LowRankMultivariateNormal({loc}, {g.P(batch + (k, 1), dt, 'loc')}, {g.P(batch + (k,), dt, 'pos')}"
            f"{g.validate()})", "real", (k,))


def _dirichlet(g, batch, dt):
    k = g.pick(2, 3)
    return f"D.Dirichlet({g.P(batch + (k,), dt, 'pos')}{g.validate()})", ("simplex", k), (k,)


CONSTRUCTORS = [
    (_continuous("Normal", ("loc", "pos"), "real"), 8),
    (_logits_or_probs("Bernoulli", False), 6), (_logits_or_probs("Categorical", True), 6),
    (_logits_or_probs("OneHotCategorical", True), 3), (_binomial, 3), (_geometric, 3),
    (_continuous("Exponential", ("pos",), "pos"), 3), (_continuous("Laplace", ("loc", "pos"), "real"), 3),
    (_continuous("Cauchy", ("loc", "pos"), "real"), 3), (_continuous("LogNormal", ("loc", "pos"), "pos"), 3),
    (_continuous("Gumbel", ("loc", "pos"), "real"), 3), (_continuous("HalfNormal", ("pos",), "pos"), 3),
    (_continuous("HalfCauchy", ("pos",), "pos"), 2), (_relaxed("RelaxedBernoulli", False), 2),
    (_relaxed("RelaxedOneHotCategorical", True), 2), (_continuous_bernoulli, 3),
    (_continuous("Poisson", ("pos",), "count"), 3), (_independent, 3), (_mixture, 3), (_transformed, 5),
    (_mvn, 2), (_dirichlet, 1), (_continuous("Gamma", ("pos", "pos"), "pos"), 2),
    (_continuous("Beta", ("pos", "pos"), "unit"), 2), (_continuous("StudentT", ("pos",), "real"), 1),
    (_continuous("Chi2", ("pos",), "pos"), 1),
]


def _uniform(g, batch, dt):
    low = g.P(batch, dt, "loc")
    high = f"{low} + {g.P(batch, dt, 'pos')}" if g.chance(0.9) else g.P(batch, dt, "loc")
    return f"D.Uniform({low}, {high}{g.validate()})", ("between", low), ()


CONSTRUCTORS.append((_uniform, 4))


def value(g, support, batch, event, dt):
    """A value to score: mostly in the support, sometimes outside it or at its edge."""
    shape = g.pick(batch, batch, (2,) + batch, batch[1:]) + event
    if g.chance(0.15):
        return g.P(shape, dt, "out", False)
    if isinstance(support, tuple) and support[0] in ("cat", "onehot"):
        k = support[1]
        if support[0] == "cat":
            vals = g.pick(f"torch.randint(0, {k}, {tuple(shape)!r}).to(torch.{dt})" if g.chance(0.3) else
                          f"torch.randint(0, {k}, {tuple(shape)!r})", f"torch.full({tuple(shape)!r}, {k})")
            return vals
        return f"torch.nn.functional.one_hot(torch.randint(0, {k}, {tuple(shape[:-1])!r}), {k}).to(torch.{dt})"
    if isinstance(support, tuple) and support[0] == "simplex":
        return f"{g.P(shape, dt, 'pos', False)}.softmax(-1)"
    if isinstance(support, tuple) and support[0] == "between":
        return f"({support[1]}).detach() + {g.P(shape, dt, 'unit_edge', False)}"
    kind = {"real": "real", "pos": "posval", "unit": "unit_edge", "count": "count", "bits": "bits"}[support]
    return g.P(shape, dt, kind, g.chance(0.3) and support in ("real", "pos", "unit"))


KL_PAIRS = [
    ("D.Normal({l}, {p})", "D.Normal({l}, {p})"), ("D.Bernoulli(probs={q})", "D.Bernoulli(probs={q})"),
    ("D.Categorical(logits={lk})", "D.Categorical(probs={qk})"), ("D.Exponential({p})", "D.Exponential({p})"),
    ("D.Laplace({l}, {p})", "D.Laplace({l}, {p})"), ("D.Uniform({l}, {l} + 5)", "D.Normal({l}, {p})"),
    ("D.Normal({l}, {p})", "D.Laplace({l}, {p})"), ("D.Gumbel({l}, {p})", "D.Gumbel({l}, {p})"),
    ("D.Poisson({p})", "D.Poisson({p})"), ("D.Beta({p}, {p})", "D.Beta({p}, {p})"),
    ("D.Geometric(probs={q})", "D.Geometric(probs={q})"), ("D.HalfNormal({p})", "D.HalfNormal({p})"),
    ("D.Uniform({l} - 1, {l} + 1)", "D.Uniform({l} - 2, {l} + 2)"), ("D.Normal({l}, {p})", "D.Cauchy({l}, {p})"),
    ("D.OneHotCategorical(logits={lk})", "D.OneHotCategorical(logits={lk})"),
    ("D.Independent(D.Normal({l}, {p}), 1)", "D.Independent(D.Normal({l}, {p}), 1)"),
    ("D.ContinuousBernoulli(probs={q})", "D.ContinuousBernoulli(probs={q})"),
    ("D.Exponential({p})", "D.Gumbel({l}, {p})"),
]


def gen_kl(g):
    batch = g.pick((3,), (2, 3), (1,), (4,))
    dt = g.pick(*FLOATS)
    pair = g.pick(*KL_PAIRS)
    sides = [s.format(**{k: g.P(batch + (3,) if k in ("lk", "qk") else batch, dt, kind)
                         for k, kind in (("l", "loc"), ("p", "pos"), ("q", "prob"), ("lk", "logit"), ("qk", "prob"))})
             for s in pair]
    return f"torch.manual_seed({g.seed % 1000})\np, q = {sides[0]}, {sides[1]}\nout = D.kl_divergence(p, q)\n"


def gen_distribution(g):
    make = g.pick(*[f for f, w in CONSTRUCTORS for _ in range(w)])
    batch, dt = g.pick(*BATCHES), g.pick(*FLOATS)
    ctor, support, event = make(g, batch, dt)
    head = f"torch.manual_seed({g.seed % 1000})\nd = {ctor}\n"
    op = g.pick("log_prob", "log_prob", "log_prob", "sample", "sample", "rsample", "rsample", "entropy", "mean",
                "mode", "variance", "stddev", "cdf", "icdf", "perplexity", "enumerate_support", "expand", "shapes")
    if op == "log_prob":
        return head + f"out = d.log_prob({value(g, support, batch, event, dt)})\n"
    if op in ("sample", "rsample"):
        exact = "# exact\n" if op == "sample" and ctor.startswith(tuple(f"D.{n}(" for n in EXACT)) else ""
        return exact + head + f"out = d.{op}({g.sample_shape()})\n"
    if op in ("entropy", "perplexity", "enumerate_support"):
        arg = g.pick("", "expand=False") if op == "enumerate_support" else ""
        return head + f"out = d.{op}({arg})\n"
    if op in ("cdf", "icdf"):
        kind = "unit_edge" if op == "icdf" else {"pos": "posval", "unit": "unit_edge"}.get(support, "real")
        shape = g.pick(batch, (2,) + batch)
        return head + f"out = d.{op}({g.P(shape, dt, kind, g.chance(0.3))})\n"
    if op == "expand":
        return head + f"e = d.expand({(2,) + batch!r})\nout = [e, e.log_prob({value(g, support, batch, event, dt)})]\n"
    if op == "shapes":
        return head + f"out = [d, d.support.check({value(g, support, batch, event, dt)})]\n"
    return head + f"out = d.{op}\n"


INITS = [
    "init.uniform_(t, {a}, {b})", "init.normal_(t, {a}, {c})", "init.trunc_normal_(t, {a}, {c}, {lo}, {hi})",
    "init.xavier_uniform_(t, gain={c})", "init.xavier_normal_(t, {c})",
    "init.kaiming_uniform_(t, a={c}, mode={mode}, nonlinearity={nl})",
    "init.kaiming_normal_(t, {c}, {mode}, {nl})", "init.orthogonal_(t, {c})", "init.sparse_(t, {sp}, {c})",
    "init.eye_(t)", "init.dirac_(t, {groups})", "init.constant_(t, {a})", "init.zeros_(t)", "init.ones_(t)",
]
NONLINEARITIES = ["'relu'", "'leaky_relu'", "'tanh'", "'sigmoid'", "'linear'", "'selu'", "'conv1d'",
                  "'conv_transpose2d'", "'bogus'"]


def gen_init(g):
    shape = g.pick((), (5,), (3, 4), (4, 3), (0, 3), (3, 0), (2, 3, 3), (4, 2, 3, 3), (2, 2, 1, 1, 1), (1, 1),
                   (6, 2, 3))
    dt = g.pick("float32", "float32", "float64", "float16", "bfloat16")
    form = g.pick(*INITS).format(
        a=g.pick("-2.0", "0.0", "0.5", "3"), b=g.pick("3.0", "0.5", "-1.0"), c=g.pick("1.0", "0.5", "2", "0.0"),
        lo=g.pick("-2.0", "-0.5", "0.0", "1.0"), hi=g.pick("2.0", "0.5", "3.0", "-1.0"),
        mode=g.pick("'fan_in'", "'fan_out'", "'fan_avg'"), nl=g.pick(*NONLINEARITIES),
        sp=g.pick("0.5", "0.1", "0.0", "1.0", "0.9"), groups=g.pick(1, 2, 3))
    exact = "# exact\n" if "orthogonal" not in form and "trunc_normal" not in form else ""
    layout = "t" if len(shape) == 2 and g.chance(0.2) else "c"
    empty = f"torch.empty({shape!r}, dtype=torch.{dt})" + (".t()" if layout == "t" else "")
    return exact + f"torch.manual_seed({g.seed % 1000})\nt = {empty}\nr = {form}\nout = [r, r is t]\n"


def gen_gain(g):
    nl = g.pick(*NONLINEARITIES)
    param = g.pick("", ", 0.2", ", 3", ", None", ", -1.5", ", True", ", 'x'")
    return f"out = init.calculate_gain({nl}{param})\n"


def gen_bad(g):
    """Arguments upstream refuses, by validation or by the function's own checks."""
    dt = g.pick("float32", "float64")
    x = g.P((3,), dt, "loc", False)
    return "out = " + g.pick(
        f"D.Normal({x}, -{g.P((3,), dt, 'pos', False)}, validate_args=True)",
        f"D.Normal({x}, torch.zeros(3, dtype=torch.{dt}), validate_args=True).log_prob({x})",
        f"D.Bernoulli(probs=torch.tensor([1.5]), validate_args=True)",
        "D.Bernoulli(probs=torch.tensor([0.5]), logits=torch.tensor([0.0]))", "D.Bernoulli()",
        f"D.Bernoulli(probs=torch.tensor([0.5]), validate_args=True).log_prob(torch.tensor([0.5]))",
        f"D.Categorical(probs=torch.tensor([[0.2, -0.1]]), validate_args=True)",
        f"D.Categorical(logits=torch.zeros(2, 3), validate_args=True).log_prob(torch.tensor([3, 0]))",
        f"D.Categorical(logits=torch.zeros(2, 3)).log_prob(torch.zeros(4, dtype=torch.int64))",
        f"D.Uniform(1.0, 0.0, validate_args=True)", f"D.Uniform(0.0, 1.0, validate_args=True).log_prob(torch.tensor(2.0))",
        f"D.Exponential(torch.tensor([-1.0]), validate_args=True)", f"D.Laplace({x}, 0.0, validate_args=True)",
        f"D.Normal(torch.zeros(2), torch.ones(3))", f"D.Normal({x}, 1.0).sample('x')",
        f"D.Independent(D.Normal({x}, 1.0), 2)", f"D.OneHotCategorical(torch.tensor(0.5))",
        f"D.Normal({x}, 1.0, validate_args=True).log_prob(torch.tensor([float('nan')]))",
        f"D.Normal({x}, 1.0).enumerate_support()", f"D.Categorical(logits=torch.zeros(3)).rsample()",
        f"D.kl_divergence(D.Normal(0.0, 1.0), D.Bernoulli(0.5))",
        f"D.Poisson(torch.tensor([-1.0]), validate_args=True)",
        f"D.Geometric(probs=torch.tensor([0.0]), validate_args=True)",
        f"D.Binomial(torch.tensor([-1.0]), torch.tensor([0.5]), validate_args=True)",
        f"D.TransformedDistribution(D.Normal(0.0, 1.0), [T.ExpTransform()], validate_args=True).log_prob(torch.tensor(-1.0))",
        "init.kaiming_uniform_(torch.empty(3, 4), mode='bogus')", "init.xavier_uniform_(torch.empty(3))",
        "init.calculate_gain('leaky_relu', 'x')", "init.eye_(torch.empty(2, 3, 4))", "init.dirac_(torch.empty(3, 3))",
        "init.orthogonal_(torch.empty(3))", "init.sparse_(torch.empty(3, 3, 3), 0.5)",
        "init.kaiming_normal_(torch.empty(0, 3))", "init.dirac_(torch.empty(4, 2, 3), 3)",
        "init.trunc_normal_(torch.empty(3), 0.0, 1.0, 5.0, 6.0)",
    ) + "\n"


GENERATORS = [(gen_distribution, 70), (gen_kl, 8), (gen_init, 14), (gen_gain, 2), (gen_bad, 6)]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER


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


def classify(program, ours, theirs, cancelling=("kl_divergence",)):
    """equal | both-refuse | refused-by-name | no-rule | different. A program
    that calls one of `cancelling` has its values compared within the
    tolerance in absolute terms too."""
    (mine, my_grads, my_next), (want, want_grads, want_next) = ours, theirs
    exact = program.startswith("# exact")
    if refused_by_name(mine):
        return "refused-by-name"
    if mine[0] == "exc" or want[0] == "exc":
        return "both-refuse" if mine[:2] == want[:2] else "different"
    # A divergence sums terms of about one that cancel: its values may be off
    # by a tolerance in absolute terms, as a gradient's are.
    if not same(mine, want, exact, any(c in program for c in cancelling)) or my_next != want_next:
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
