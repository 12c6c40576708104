"""A fixed-seed generated comparison with upstream of torch.optim as a user
drives it (optim_programs.py): every optimizer with options drawn per
parameter group, foreach on, off and unset, float32, float64 and bfloat16
parameters (mixed, transposed, stepped, zero-size, without a gradient in
some steps), the optimizer rebuilt from its state dict mid-run, LBFGS over
a closure, every lr scheduler (alone, chained, in sequence, cycling
momentum, on a plateau, reloaded from its state dict), and the options the
optimizers and schedulers refuse.

Each program runs on both sides; its result must carry upstream's dtypes,
shapes and strides and its values bit for bit ("equal"), or, for the
optimizers whose update takes a square root (ROOTED), within a tolerance of
the dtype scaled by the steps ("close"); or upstream's exception type. Names
our tables do not list refuse by name (the foreach path, LBFGS, amsgrad and
Adamax: drawn rarely), and the tape has no derivative rule for some
operators; those are counted apart, and so are strides that differ from
upstream's only at dimensions of size 1."""
from conftest import generated_comparison, reproducer_comparison
from optim_programs import programs, script
from program_draws import NO_RULE, REFUSED_BY_NAME, described_alike, family_count

SEED, COUNT = 20261215, family_count(600)
PROGRAMS = programs(SEED, COUNT)
# Relative tolerance per dtype of one step; a program's grows with its steps.
TOLERANCE = {"torch.float64": 1e-12, "torch.float32": 1e-5, "torch.bfloat16": 1.6e-2}


def alike(ours, theirs, scale, size1=False):
    """described_alike with the dtypes' tolerances; numbers within float64's."""
    return described_alike(ours, theirs, scale, TOLERANCE, 1e-12, size1)


# The optimizers whose update takes a square root: upstream's vectorised
# float32 and float64 square roots are not correctly rounded in a few
# elements on some processors (ours are), so theirs compare within a
# tolerance; the others' updates are exact arithmetic alike on both sides.
ROOTED = ("Adam", "AdamW", "Adagrad", "RMSprop", "Adadelta", "Adamax", "NAdam", "RAdam", "LBFGS")


def steps_of(program):
    """The tolerance's growth: the optimizer's steps (LBFGS's inner
    iterations count as many); 0 (bit for bit) for a program whose
    optimizers take no square root."""
    if not any(f"torch.optim.{name}(" in program for name in ROOTED):
        return 0
    return 40 if "LBFGS(ps, lr" in program else 2 + 2 * program.count("opt.step()")


def classify(program, ours, theirs):
    """equal | close | both-refuse | refused-by-name | no-rule | size1-strides | different."""
    refused = isinstance(ours, list) and ours[:1] == ["exc"]
    if refused and any(w in ours[2] for w in REFUSED_BY_NAME):
        return "refused-by-name"
    if refused and ours[2].startswith(NO_RULE):
        return "no-rule"
    if refused or (isinstance(theirs, list) and theirs[:1] == ["exc"]):
        return "both-refuse" if refused and ours[:2] == theirs[:2] else "different"
    if alike(ours, theirs, 0):
        return "equal"
    scale = steps_of(program)
    if scale and alike(ours, theirs, scale):
        return "close"
    return "size1-strides" if alike(ours, theirs, scale, True) else "different"


(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_optim_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify, ("equal", "close", "both-refuse", "refused-by-name", "no-rule", "size1-strides"),
    COUNT // 3, 20, lambda p: p.splitlines()[2][:40])


# The generated programs' differences, shrunk: lerp (in place and not, a
# number or a tensor weight) and addcmul over transposed or stepped operands,
# and an optimizer step over a transposed parameter, rounded once (a fused
# multiply-add) in every layout as upstream's kernels round them.
V = "((torch.arange({n}.) * 0.6180339887 + {k}) % 1 - 0.5)"
X, E, W = (V.format(n=480, k=k) + ".reshape(24, 20)" for k in (0.1, 0.3, 0.7))
XT, ET, WT = (V.format(n=480, k=k) + ".reshape(20, 24).t()" for k in (0.1, 0.3, 0.7))
XS, ES = (V.format(n=960, k=k) + ".reshape(24, 40)[:, ::2]" for k in (0.1, 0.3))
REPRODUCERS = [
    f"{XT}.lerp_({E}, 0.1)",
    f"{X}.lerp_({ES}, 0.7)",
    f"{XT}.lerp_({ET}, {WT}.abs())",
    f"{XS}.lerp({ES}, 0.2)",
    f"{XT}.bfloat16().lerp_({E}.bfloat16(), 0.1)",
    f"{XT}.addcmul({E}, {W}, value=1.7)",
    f"{XT}.double().addcmul({E}.double(), {W}.double(), value=0.01)",
    f"{XS}.addcmul_({ES}, {W}, value=-0.9)",
    # A float16/bfloat16 sum with alpha rounds alpha * y to the type first
    # wherever upstream's kernel takes its scalar loop: over operands whose
    # fastest dimensions differ, a run that is not unit-stride, and the last
    # len % 32 elements of each unit-stride run (rows of a broadcast or a
    # slice).
    f"{XT}.bfloat16().add({E}.bfloat16(), alpha=0.3)",
    f"{X}.bfloat16().sub_({ET}.bfloat16(), alpha=0.3)",
    f"{X}.half().add({V.format(n=20, k=0.3)}.half(), alpha=0.3)",
    f"{X}.bfloat16().add({V.format(n=24, k=0.3)}.reshape(24, 1).bfloat16(), alpha=-0.7)",
    f"{V.format(n=1920, k=0.1)}.reshape(24, 80)[:, :40].bfloat16().add_({V.format(n=40, k=0.3)}.bfloat16(), alpha=0.3)",
    f"{V.format(n=63, k=0.1)}.reshape(7, 9).t().bfloat16().sub({V.format(n=63, k=0.3)}.reshape(7, 9).t().bfloat16(), "
    "alpha=0.3)",
    # Two steps' running mean of the gradient over a transposed parameter.
    *(f"(lambda p, o: [(setattr(p, 'grad', g), o.step()) for g in ({E}{d}, {W}{d})] and o.state[p]['exp_avg'])"
      f"(*(lambda p: (p, torch.optim.{name}([p], lr=0.1)))(torch.nn.Parameter({XT}{d})))"
      for name, d in (("AdamW", ""), ("NAdam", ".double()"))),
]


reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)

