"""A seeded generator of programs over torch.optim as a user drives it, and
the runner both sides execute them with: every optimizer with options drawn
per parameter group (momentum, dampening, nesterov, betas, amsgrad,
centered, decoupled weight decay, momentum decay, lr decay, etas and step
sizes, maximize, foreach on, off and unset), parameters of float32, float64
and bfloat16 (at times mixed, transposed, zero-size or without a gradient
in some steps), gradients of several kinds and layouts, the optimizer
rebuilt from its state dict mid-run, LBFGS over a closure (line search,
history, tolerances), the lr schedulers (each alone, chained and in
sequence, cycling momentum, plateaus over a drawn metric, their own state
dicts reloaded), and options the optimizers and schedulers refuse.

A program is standalone source text over the RUNNER's helpers (`params`
makes seeded parameters from specs, `grads` gives them seeded gradients,
`report` tells an optimizer's parameters, state and groups) that binds
`out`. The runner reports `out` described (tensors as [dtype, shape,
strides, values]) or the exception's type and first message line."""

from program_draws import Draws, draw_programs
from selection_programs import LEAVES

RUNNER = LEAVES + r'''
import copy
import torch.nn as nn
from torch.optim import lr_scheduler as S
torch.set_num_threads(1)


def tell(r):
    """nested(), a dtype by its name and any other value by its type's name."""
    return nested(r, lambda x: str(x) if isinstance(x, torch.dtype) else type(x).__name__)


def params(*specs):
    """Parameters from (shape, dtype, seed, layout) specs, values from draw('normal')."""
    return [nn.Parameter(leaf(shape, dtype, "normal", seed, layout)) for shape, dtype, seed, layout in specs]


def grads(ps, kind, seed, layout="c", skip=()):
    """A seeded gradient (in its parameter's dtype and shape) for each
    parameter but those whose indices are in `skip`, whose gradient is None."""
    for k, p in enumerate(ps):
        p.grad = None if k in skip else leaf(tuple(p.shape), str(p.dtype)[6:], kind, seed + k, layout)


def report(opt, ps):
    """The parameters, the state dict's state and its groups' options."""
    sd = opt.state_dict()
    return [ps, sd["state"], [{k: v for k, v in g.items()} for g in sd["param_groups"]]]


def run(program):
    ns = {"torch": torch, "nn": nn, "S": S, "params": params, "grads": grads, "report": report, "copy": copy,
          "math": math, "leaf": leaf}
    torch.manual_seed(int(program.split("SEED = ")[1].split()[0]))
    try:
        exec(program, ns)
        return tell(ns["out"])
    except Exception as e:
        return refusal(e, 200)

print(json.dumps([run(p) for p in PROGRAMS]))
'''

# Each optimizer's options: name -> values drawn (as source text).
OPTIONS = {
    "SGD": {"momentum": ("0.0", "0.9", "0.5"), "dampening": ("0.0", "0.1"), "nesterov": ("True",),
            "weight_decay": ("0.0", "0.01", "0.1")},
    "Adam": {"betas": ("(0.9, 0.999)", "(0.5, 0.9)", "(0.0, 0.99)"), "eps": ("1e-08", "0.001"),
             "weight_decay": ("0.0", "0.1"), "amsgrad": ("False",), "decoupled_weight_decay": ("True",)},
    "AdamW": {"betas": ("(0.9, 0.999)", "(0.8, 0.95)"), "eps": ("1e-08", "1e-06"), "weight_decay": ("0.0", "0.01", "0.5"),
              "amsgrad": ("False",)},
    "Adagrad": {"lr_decay": ("0.0", "0.01"), "weight_decay": ("0.0", "0.1"), "initial_accumulator_value": ("0.0", "0.5"),
                "eps": ("1e-10", "0.001")},
    "RMSprop": {"alpha": ("0.99", "0.5"), "eps": ("1e-08", "0.001"), "weight_decay": ("0.0", "0.1"),
                "momentum": ("0.0", "0.9"), "centered": ("True", "False")},
    "Adadelta": {"rho": ("0.9", "0.5"), "eps": ("1e-06", "0.001"), "weight_decay": ("0.0", "0.1")},
    "Adamax": {"betas": ("(0.9, 0.999)", "(0.5, 0.9)"), "eps": ("1e-08", "0.01"), "weight_decay": ("0.0", "0.1")},
    "NAdam": {"betas": ("(0.9, 0.999)", "(0.5, 0.9)"), "weight_decay": ("0.0", "0.1"),
              "momentum_decay": ("0.004", "0.1"), "decoupled_weight_decay": ("True", "False")},
    "RAdam": {"betas": ("(0.9, 0.999)", "(0.5, 0.8)"), "weight_decay": ("0.0", "0.1"),
              "decoupled_weight_decay": ("True", "False")},
    "ASGD": {"lambd": ("0.0001", "0.01"), "alpha": ("0.75", "0.5"), "t0": ("1000000.0", "1.0", "2.0"),
             "weight_decay": ("0.0", "0.1")},
    "Rprop": {"etas": ("(0.5, 1.2)", "(0.3, 1.5)"), "step_sizes": ("(1e-06, 50)", "(0.001, 0.2)")},
}
LRS = {"SGD": ("0.1", "0.01", "1.0"), "Adam": ("0.01", "0.1", "0.001"), "AdamW": ("0.01", "0.1"),
       "Adagrad": ("0.1", "0.5"), "RMSprop": ("0.01", "0.001"), "Adadelta": ("1.0", "0.5"), "Adamax": ("0.002", "0.1"),
       "NAdam": ("0.002", "0.05"), "RAdam": ("0.01", "0.1"), "ASGD": ("0.01", "0.1"), "Rprop": ("0.01", "0.1")}
# How often a program draws what this system refuses by name where it has a
# choice: the foreach path, LBFGS (Tensor.dot), amsgrad and Adamax (maximum
# with out=).
RARE = 0.06
SHAPES = [(3,), (2, 3), (4, 2), (), (1,), (0,), (2, 0), (5,), (3, 1)]
GRAD_KINDS = ("normal", "normal", "halves", "halves", "tiny", "large", "edge")


class Gen(Draws):
    def head(self):
        return f"SEED = {self.next_seed()}\n"

    def specs(self, n, dtype, mixed=False):
        """`n` parameter specs; with `mixed` each of its own dtype."""
        out = []
        for _ in range(n):
            shape = self.pick(*SHAPES)
            layout = self.pick("c", "c", "c", "t", "s") if len(shape) >= 1 else "c"
            dt = self.pick("float32", "float64", "bfloat16") if mixed else dtype
            out.append((shape, dt, self.next_seed(), layout))
        return out

    def group_options(self, name, chance):
        """Options of `name` drawn each with `chance`, as 'key=value' pairs (a valid set)."""
        opts = {k: self.pick(*vs) for k, vs in OPTIONS[name].items() if self.chance(chance)}
        if name == "SGD":
            if opts.get("nesterov") and (opts.get("momentum", "0.0") == "0.0" or opts.get("dampening", "0.0") != "0.0"):
                del opts["nesterov"]
        if name in ("Adam", "AdamW") and self.chance(RARE):
            opts["amsgrad"] = "True"
        if self.chance(0.25):
            opts["maximize"] = "True"
        return opts


def constructor_args(opts):
    return "".join(f", {k}={v}" for k, v in opts.items())


def group_dict(opts):
    return "".join(f", {k!r}: {v}" for k, v in opts.items())


def optimizer_program(g):
    """An optimizer over one to three groups stepped a few times, some
    parameters without a gradient in some steps, the optimizer at times
    rebuilt from its state dict mid-run: the parameters, state and groups."""
    # Adamax's update takes torch.maximum with out= (refused by name): drawn rarely.
    name = "Adamax" if g.chance(RARE) else g.pick(*(k for k in OPTIONS if k != "Adamax"))
    dtype = g.pick("float32", "float32", "float64", "bfloat16")
    n = g.pick(1, 2, 3, 4)
    specs = g.specs(n, dtype, mixed=g.chance(0.15))
    src = g.head() + f"ps = params({', '.join(repr(s) for s in specs)})\n"
    top = g.group_options(name, 0.6)
    # The foreach path groups its tensors through a name our tables do not
    # list (refused by name): drawn rarely.
    foreach = "True" if g.chance(RARE) else g.pick("None", "False")
    lr = g.pick(*LRS[name])
    if n >= 2 and g.chance(0.4):
        cut = g.rng.randrange(1, n)
        second = g.group_options(name, 0.5)
        if g.chance(0.5):
            second["lr"] = g.pick(*LRS[name])
        groups = f"[{{'params': ps[:{cut}]}}, {{'params': ps[{cut}:]{group_dict(second)}}}]"
    else:
        groups = "ps"
    make = f"torch.optim.{name}({groups}, lr={lr}{constructor_args(top)}, foreach={foreach})"
    src += f"opt = {make}\n"
    steps = g.pick(1, 2, 3, 4)
    kind = g.pick(*GRAD_KINDS)
    layout = g.pick("c", "c", "c", "t", "s")
    # Parameters left without a gradient in a step: skipped by the update.
    skips = [tuple(k for k in range(n) if g.chance(0.2)) for _ in range(steps)]
    reload_at = g.pick(None, None, *range(steps - 1)) if steps > 1 else None
    for k in range(steps):
        src += f"grads(ps, {kind!r}, {g.next_seed()}, {layout!r}, skip={skips[k]!r})\nopt.step()\n"
        if k == reload_at:
            src += f"sd = copy.deepcopy(opt.state_dict())\nopt = {make}\nopt.load_state_dict(sd)\n"
    if g.chance(0.15):
        src += f"opt.zero_grad(set_to_none={g.pick('True', 'False')})\n"
        src += "out = report(opt, ps) + [[p.grad for p in ps]]\n"
    else:
        src += "out = report(opt, ps)\n"
    return src


def lbfgs_program(g):
    """LBFGS over a closure of a polynomial loss: the losses each step
    returns, the parameters and the state."""
    dtype = g.pick("float32", "float64", "float64")
    n = g.pick(1, 2)
    specs = [(g.pick((3,), (2, 2), (4,), ()), dtype, g.next_seed(), "c") for _ in range(n)]
    opts = [f"lr={g.pick('1', '0.5', '0.1')}", f"max_iter={g.pick(1, 3, 5, 20)}"]
    for key, values in (("max_eval", ("4", "None")), ("tolerance_grad", ("1e-07", "1e-3")),
                        ("tolerance_change", ("1e-09", "1e-4")), ("history_size", ("2", "5", "100")),
                        ("line_search_fn", ("None", "'strong_wolfe'", "'strong_wolfe'"))):
        if g.chance(0.5):
            opts.append(f"{key}={g.pick(*values)}")
    scales = [g.pick("1.0", "3.0", "0.5") for _ in range(n)]
    src = g.head() + f"ps = params({', '.join(repr(s) for s in specs)})\n"
    src += f"opt = torch.optim.LBFGS(ps, {', '.join(opts)})\n"
    terms = " + ".join(f"({s} * (p{k} - 0.5) * (p{k} - 0.5) + 0.1 * p{k} * p{k} * p{k} * p{k}).sum()"
                       for k, s in enumerate(scales))
    src += (f"def closure():\n    opt.zero_grad()\n    {', '.join(f'p{k}' for k in range(n))}, = ps\n"
            f"    loss = {terms}\n    loss.backward()\n    return loss\n")
    steps = g.pick(1, 2, 3)
    src += f"losses = [opt.step(closure) for _ in range({steps})]\n"
    if g.chance(0.3):
        src += "sd = copy.deepcopy(opt.state_dict())\nopt2 = torch.optim.LBFGS(ps)\nopt2.load_state_dict(sd)\n" \
               "out = [losses, ps, sd['state'], opt2.state_dict()['param_groups']]\n"
    else:
        src += "out = [losses, ps, opt.state_dict()['state']]\n"
    return src


# Schedulers as source text over `opt`; {k} a small count, {n} the run's
# steps, {gamma} a factor below one, {lr} a peak rate.
SCHEDULERS = [
    "S.StepLR(opt, step_size={k}, gamma={gamma})",
    "S.MultiStepLR(opt, milestones=[1, {k}, 4], gamma={gamma})",
    "S.ConstantLR(opt, factor={gamma}, total_iters={k})",
    "S.LinearLR(opt, start_factor={gamma}, end_factor=1.0, total_iters={k})",
    "S.LinearLR(opt, start_factor=1.0, end_factor={gamma}, total_iters={k})",
    "S.ExponentialLR(opt, gamma={gamma})",
    "S.PolynomialLR(opt, total_iters={k}, power={power})",
    "S.CosineAnnealingLR(opt, T_max={k}, eta_min={eta})",
    "S.CosineAnnealingWarmRestarts(opt, T_0={k}, T_mult={mult}, eta_min={eta})",
    "S.LambdaLR(opt, lambda e: 1.0 / (1 + e))",
    "S.LambdaLR(opt, [lambda e: 0.9 ** e] * len(opt.param_groups))",
    "S.MultiplicativeLR(opt, lambda e: 0.95)",
    "S.CyclicLR(opt, base_lr=0.01, max_lr={lr}, step_size_up={k}, mode={mode}, cycle_momentum={cycle})",
    "S.CyclicLR(opt, base_lr=[0.01] * len(opt.param_groups), max_lr={lr}, step_size_up={k}, step_size_down=1, "
    "mode='exp_range', gamma={gamma}, cycle_momentum={cycle})",
    "S.OneCycleLR(opt, max_lr={lr}, total_steps={n}, anneal_strategy={anneal}, cycle_momentum={cycle}, "
    "three_phase={three}, pct_start={pct}, div_factor={div})",
    "S.OneCycleLR(opt, max_lr={lr}, epochs=2, steps_per_epoch={half}, cycle_momentum={cycle})",
    "S.ChainedScheduler([S.StepLR(opt, step_size={k}, gamma={gamma}), S.ExponentialLR(opt, gamma=0.9)])",
    "S.ChainedScheduler([S.ConstantLR(opt, factor=0.5, total_iters=2), S.CosineAnnealingLR(opt, T_max={k})], "
    "optimizer=opt)",
    "S.SequentialLR(opt, [S.LinearLR(opt, start_factor=0.1, total_iters={k}), S.ExponentialLR(opt, gamma={gamma})], "
    "milestones=[{k}])",
    "S.SequentialLR(opt, [S.ConstantLR(opt, factor=0.5, total_iters=1), S.CosineAnnealingLR(opt, T_max={k}), "
    "S.StepLR(opt, 1, gamma={gamma})], milestones=[1, 3])",
    "S.ReduceLROnPlateau(opt, mode={pmode}, factor={gamma}, patience={p}, threshold={thr}, threshold_mode={tmode}, "
    "cooldown={cool}, min_lr={minlr}, eps={peps})",
]


def scheduler_program(g):
    """A scheduler driving an optimizer's lr (and momentum) over a few
    steps, at times rebuilt from its state dict: the learning rates and
    momenta after each step, get_last_lr() and the parameters."""
    form = g.pick(*SCHEDULERS)
    n = g.pick(4, 6, 8)
    cycle = "cycle_momentum" in form and g.chance(0.5)
    sched = form.format(k=g.pick(1, 2, 3), gamma=g.pick("0.5", "0.9", "0.1"), lr=g.pick("0.5", "1.0", "0.1"), n=n,
                        half=n // 2, mult=g.pick(1, 2), eta=g.pick("0.0", "0.001"), power=g.pick("1.0", "2.0", "0.5"),
                        mode=g.pick("'triangular'", "'triangular2'", "'exp_range'"), cycle=cycle,
                        anneal=g.pick("'cos'", "'linear'"), three=g.chance(0.4), pct=g.pick("0.3", "0.5"),
                        div=g.pick("25.0", "4.0"), pmode=g.pick("'min'", "'max'"), p=g.pick(0, 1, 2),
                        thr=g.pick("0.0001", "0.1"), tmode=g.pick("'rel'", "'abs'"), cool=g.pick(0, 1),
                        minlr=g.pick("0", "0.001", "[0.002] * len(opt.param_groups)"), peps=g.pick("1e-08", "0.01"))
    dt = g.pick("float32", "float64")
    two = g.chance(0.4)
    src = g.head() + f"ps = params(((3,), {dt!r}, {g.next_seed()}, 'c'), ((2,), {dt!r}, {g.next_seed()}, 'c'))\n"
    groups = "[{'params': ps[:1]}, {'params': ps[1:], 'lr': 0.05}]" if two else "ps"
    # Momentum to cycle: SGD's momentum or the Adam family's first beta.
    opt = g.pick(f"SGD({groups}, lr=0.1, momentum=0.9)", f"Adam({groups}, lr=0.1)", f"SGD({groups}, lr=0.1)",
                 f"RMSprop({groups}, lr=0.1, momentum=0.5)", f"NAdam({groups}, lr=0.1)") \
        if cycle else g.pick(f"SGD({groups}, lr=0.1)", f"Adam({groups}, lr=0.1)", f"Adagrad({groups}, lr=0.1)")
    src += f"opt = torch.optim.{opt}\ns = {sched}\nlrs = []\n"
    metrics = [g.pick("1.0", "0.5", "2.0", "0.99", "float('nan')") for _ in range(n)]
    reload_at = g.pick(None, None, 1, 2)
    plateau = "ReduceLROnPlateau" in form
    src += (f"for k, metric in enumerate([{', '.join(metrics)}][:{n - 1}]):\n"
            f"    grads(ps, 'normal', {g.next_seed()} + 10 * k)\n    opt.step()\n"
            f"    s.step({'metric' if plateau else ''})\n"
            "    lrs.append([[gr['lr'], gr.get('momentum'), gr.get('betas')] for gr in opt.param_groups])\n")
    if reload_at is not None:
        src += (f"    if k == {reload_at}:\n        sd = copy.deepcopy(s.state_dict())\n"
                f"        s = {sched}\n        s.load_state_dict(sd)\n")
    last = "s.get_last_lr()" if not plateau else "s.get_last_lr() if hasattr(s, '_last_lr') else None"
    src += f"out = [lrs, {last}, ps, sorted(k for k in s.state_dict() if not k.startswith('_'))]\n"
    return src


# Constructions the optimizers and schedulers refuse (and a few near them
# they take), over `ps` (two float32 parameters) and `opt` (SGD over them).
BAD = [
    "torch.optim.SGD(ps, lr=-0.1)",
    "torch.optim.SGD(ps, lr=0.1, momentum=-0.5)",
    "torch.optim.SGD(ps, lr=0.1, weight_decay=-1.0)",
    "torch.optim.SGD(ps, lr=0.1, nesterov=True)",
    "torch.optim.SGD(ps, lr=0.1, momentum=0.9, dampening=0.5, nesterov=True)",
    "torch.optim.SGD(ps, lr=0.1, momentum=0.9, nesterov=True, dampening=0.0)",
    "torch.optim.SGD([], lr=0.1)",
    "torch.optim.SGD(ps[0], lr=0.1)",
    "torch.optim.SGD([ps[0], ps[0]], lr=0.1)",
    "torch.optim.SGD([{'params': ps[:1]}, {'params': ps[:1]}], lr=0.1)",
    "torch.optim.SGD([ps[0] * 2], lr=0.1)",
    "torch.optim.SGD([{'params': ps, 'lr': 0.1}])",
    "torch.optim.SGD(ps)",
    "torch.optim.SGD(ps, lr=0.1, foreach=True, fused=True)",
    "torch.optim.SGD(ps, lr=torch.tensor(0.1), foreach=True)",
    "torch.optim.Adam(ps, lr=-1.0)",
    "torch.optim.Adam(ps, eps=-1e-8)",
    "torch.optim.Adam(ps, betas=(1.0, 0.999))",
    "torch.optim.Adam(ps, betas=(0.9, -0.1))",
    "torch.optim.Adam(ps, weight_decay=-0.1)",
    "torch.optim.Adam(ps, lr=torch.tensor(0.01), foreach=True)",
    "torch.optim.Adam(ps, lr=torch.tensor([0.01, 0.02]))",
    "torch.optim.Adam(ps, betas=(torch.tensor(0.9), 0.999), foreach=True)",
    "torch.optim.Adam(ps, fused=True, differentiable=True)",
    "torch.optim.AdamW(ps, lr=0.1, betas=(0.9, 1.5))",
    "torch.optim.Adagrad(ps, lr_decay=-0.1)",
    "torch.optim.Adagrad(ps, initial_accumulator_value=-1.0)",
    "torch.optim.Adagrad(ps, eps=-1.0)",
    "torch.optim.RMSprop(ps, alpha=-0.5)",
    "torch.optim.RMSprop(ps, momentum=-0.1)",
    "torch.optim.RMSprop(ps, eps=-1.0)",
    "torch.optim.Adadelta(ps, rho=1.5)",
    "torch.optim.Adadelta(ps, eps=-1.0)",
    "torch.optim.Adamax(ps, betas=(0.9, 1.0))",
    "torch.optim.NAdam(ps, momentum_decay=-0.1)",
    "torch.optim.RAdam(ps, betas=(-0.1, 0.9))",
    "torch.optim.ASGD(ps, weight_decay=-0.1)",
    "torch.optim.Rprop(ps, etas=(1.5, 1.2))",
    "torch.optim.Rprop(ps, etas=(0.5, 0.9))",
    "torch.optim.LBFGS([{'params': ps[:1]}, {'params': ps[1:]}])",
    "torch.optim.LBFGS(ps, line_search_fn='armijo').step(lambda: ps[0].sum())",
    "opt.add_param_group({'params': ps[0]})",
    "opt.add_param_group({'params': [torch.zeros(2)], 'lr': 0.5}) or opt.param_groups[1]",
    "opt.add_param_group({'params': set(ps)})",
    "opt.load_state_dict({'state': {}, 'param_groups': []})",
    "opt.load_state_dict({'state': {}, 'param_groups': [{'params': [0], 'lr': 0.5}]})",
    "opt.load_state_dict({'state': {}})",
    "torch.optim.SGD([{'params': ps[:1], 'lr': 0.2}, {'params': ps[1:], 'momentum': 0.9}], lr=0.1).param_groups",
    "torch.optim.Adam(ps, lr=0.1, amsgrad=True, foreach=True, maximize=True).state_dict()",
    "S.StepLR(opt, step_size=1, last_epoch=3)",
    "S.MultiStepLR(opt, milestones=[3, 1])",
    "S.ExponentialLR(opt, gamma=0.9, last_epoch=-2)",
    "S.CyclicLR(opt, base_lr=0.1, max_lr=1.0, mode='linear')",
    "S.CyclicLR(opt, base_lr=[0.1, 0.2, 0.3], max_lr=1.0)",
    "S.CyclicLR(opt, base_lr=0.1, max_lr=1.0, cycle_momentum=True)",
    "S.CyclicLR(torch.optim.Adam(ps, lr=0.1), base_lr=0.1, max_lr=1.0, cycle_momentum=True).get_last_lr()",
    "S.OneCycleLR(opt, max_lr=0.5)",
    "S.OneCycleLR(opt, max_lr=0.5, total_steps=0)",
    "S.OneCycleLR(opt, max_lr=0.5, total_steps=4, pct_start=1.5)",
    "S.OneCycleLR(opt, max_lr=0.5, total_steps=4, anneal_strategy='square')",
    "S.OneCycleLR(opt, max_lr=0.5, total_steps=4, cycle_momentum=True)",
    "(lambda s: [s.step() for _ in range(4)])(S.OneCycleLR(opt, max_lr=0.5, total_steps=3, cycle_momentum=False))",
    "S.OneCycleLR(opt, max_lr=[0.5, 0.2], total_steps=4, cycle_momentum=False)",
    "S.CosineAnnealingWarmRestarts(opt, T_0=0)",
    "S.CosineAnnealingWarmRestarts(opt, T_0=2, T_mult=0)",
    "S.CosineAnnealingWarmRestarts(opt, T_0=2, eta_min='x')",
    "(lambda s: [s.step(-1.5), s.get_last_lr()])(S.CosineAnnealingWarmRestarts(opt, T_0=2))",
    "S.LinearLR(opt, start_factor=0.0)",
    "S.LinearLR(opt, start_factor=0.5, end_factor=1.5)",
    "S.ConstantLR(opt, factor=1.5)",
    "S.LambdaLR(opt, [lambda e: 1.0, lambda e: 2.0])",
    "S.SequentialLR(opt, [S.StepLR(opt, 1)], milestones=[1])",
    "S.SequentialLR(opt, [S.StepLR(opt, 1), S.StepLR(torch.optim.SGD(ps, lr=0.5), 1)], milestones=[1])",
    "S.SequentialLR(opt, [S.StepLR(opt, 1), S.ExponentialLR(opt, 0.5)], milestones=[1, 2])",
    "S.ChainedScheduler([S.StepLR(opt, 1), S.StepLR(torch.optim.SGD(ps, lr=0.5), 1)])",
    "S.ChainedScheduler([])",
    "S.ReduceLROnPlateau(opt, mode='up')",
    "S.ReduceLROnPlateau(opt, factor=1.0)",
    "S.ReduceLROnPlateau(opt, threshold_mode='x')",
    "S.ReduceLROnPlateau(opt, min_lr=[0.1, 0.2])",
    "S.StepLR(object(), 1)",
    "S.PolynomialLR(opt, total_iters=2, power=-1.0).get_last_lr()",
]


def bad_program(g):
    """One construction from BAD over two float32 parameters and an SGD
    optimizer: its result's options or the refusal."""
    what = g.pick(*BAD)
    src = g.head() + f"ps = params(((3,), 'float32', {g.next_seed()}, 'c'), ((2, 2), 'float32', {g.next_seed()}, 'c'))\n"
    src += "opt = torch.optim.SGD(ps, lr=0.1)\n"
    src += f"r = {what}\nout = r if isinstance(r, (list, dict, tuple, type(None))) else type(r).__name__\n"
    return src


def programs(seed, count):
    return draw_programs(seed, count, [(optimizer_program, 16), (lbfgs_program, 1), (scheduler_program, 6),
                                       (bad_program, 3)], Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
