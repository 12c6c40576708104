"""A seeded generator of programs over what torch.nn.utils, torch.optim and
nn.Module's own machinery reach, used as a user would: the _foreach_* list
operators, gradient clipping and total norms, parameters to and from one
vector, weight and spectral normalisation (parametrizations and the old
hooks), registered parametrizations, the padded and packed sequences of
torch.nn.utils.rnn, every optimizer with its options and state dicts, the
lr schedulers, module state dicts, buffers, conversions and copies, and the
torch.nn.init fills; and the runner both sides execute them with.

A program is standalone source text over the RUNNER's helpers (`leaf`,
selection_programs.LEAVES, makes a seeded tensor in a dtype and layout;
`grads` gives parameters seeded gradients) that binds `out`: tensors, lists,
dicts and numbers, parameter identities as bools. Each program starts from
torch.manual_seed of its own seed; the runner reports `out` described
(tensors as [dtype, shape, strides, values]) or the exception's type and
first message line, and the default generator's next draw afterwards. A
program whose first line is "# exact" is compared bit for bit; the others
within a tolerance of their dtype."""

from program_draws import Draws, draw_programs
from selection_programs import LEAVES

# The runner's helpers and the names a program sees (NAMES), then its loop
# (RUN): another runner adds names of its own between the two.
HELPERS = LEAVES + r'''
import copy
import torch.nn as nn
import torch.nn.functional as F
import torch.nn.utils as U
from torch.nn.utils import parametrize, parametrizations
from torch.nn.utils import rnn as R
torch.set_num_threads(1)


def tell(r):
    """nested(), complex values as pairs, a dtype by its name and any other
    value by its type's name."""
    return nested(r, lambda x: str(x) if isinstance(x, torch.dtype) else type(x).__name__, complex_pairs=True)


def params(*specs):
    """Parameters from leaf specs (shape, dtype, kind, seed)."""
    return [nn.Parameter(leaf(*s)) if torch.empty(0, dtype=getattr(torch, s[1])).is_floating_point()
            or getattr(torch, s[1]).is_complex else leaf(*s) for s in specs]


def grads(ps, kind, seed, layout="c"):
    """A seeded gradient for each parameter (in its dtype and shape)."""
    for k, p in enumerate(ps):
        p.grad = leaf(tuple(p.shape), str(p.dtype)[6:], kind, seed + k, layout)


NAMES = {"torch": torch, "nn": nn, "F": F, "U": U, "R": R, "parametrize": parametrize,
         "parametrizations": parametrizations, "leaf": leaf, "params": params, "grads": grads, "copy": copy,
         "math": math, "tell": tell}
'''
RUN = r'''
def run(program):
    ns = dict(NAMES)
    torch.manual_seed(int(program.split("SEED = ")[1].split()[0]))
    try:
        exec(program, ns)
        head = tell(ns["out"])
    except Exception as e:
        head = refusal(e, 200)
    return [head, torch.rand(2).tolist()]

print(json.dumps([run(p) for p in PROGRAMS]))
'''
RUNNER = HELPERS + RUN

FLOATS = ["float32", "float32", "float64", "float16", "bfloat16"]
DTYPES = ["bool", "uint8", "int8", "int16", "int32", "int64", "float16", "bfloat16", "float32", "float64", "complex64"]
SHAPES = [(), (0,), (1,), (4,), (3, 4), (2, 3), (1, 5), (2, 1, 3), (0, 3), (5,), (2, 2, 2)]


class Gen(Draws):
    def leaf(self, shape=None, dtype=None, kind=None, layout=None):
        shape = self.pick(*SHAPES) if shape is None else shape
        dtype = dtype or self.pick(*FLOATS)
        if kind is None:
            kind = self.pick("normal", "normal", "halves", "edge", "nan", "tiny", "large") \
                if dtype not in ("bool", "uint8", "int8", "int16", "int32", "int64") else self.pick("count", "big", "ties")
        if layout is None:
            layout = "c"
            if len(shape) >= 2 and self.chance(0.25):
                layout = "t"
            elif len(shape) >= 1 and 0 not in shape and self.chance(0.2):
                layout = self.pick("s", "e")
        return f"leaf({tuple(shape)!r}, {dtype!r}, {kind!r}, {self.next_seed()}, {layout!r})"

    def head(self, exact=False):
        return ("# exact\n" if exact else "") + f"SEED = {self.next_seed()}\n"


def foreach_program(g):
    """A _foreach_* operator over a list of mixed shapes, dtypes and layouts."""
    n = g.pick(0, 1, 2, 3, 3)
    same = g.chance(0.6)
    dt = g.pick(*DTYPES[:-1])
    shapes = [g.pick(*SHAPES) for _ in range(n)]
    xs = [g.leaf(s, dt if same else g.pick(*DTYPES[:-1])) for s in shapes]
    other = [g.leaf(s, dt if same else g.pick(*FLOATS)) for s in shapes]
    if g.chance(0.07):
        other = other[:-1] if other else [g.leaf((2,))]
    x, y = f"[{', '.join(xs)}]", f"[{', '.join(other)}]"
    scal = g.pick("2", "0.5", "-1.5", "True", "float('nan')", "float('inf')", "1e30", "3")
    scals = "[" + ", ".join(g.pick("2", "0.5", "-1", "1e-3", "3") for _ in range(n + (1 if g.chance(0.07) else 0))) + "]"
    tens = g.pick("torch.tensor(0.5)", "torch.tensor(2)", "torch.tensor(1.5, dtype=torch.float64)")
    inplace = g.chance(0.4)
    u = "_" if inplace else ""
    kind = g.pick("unary", "binary", "binary", "pointwise", "lerp", "norm", "misc")
    if kind == "unary":
        op = g.pick("abs", "exp", "sqrt", "neg", "sigmoid", "log", "ceil", "round", "reciprocal", "sign", "tanh",
                    "erf", "frac", "trunc", "lgamma", "expm1", "rsqrt", "sin", "log1p")
        call = f"torch._foreach_{op}{u}(x)"
    elif kind == "binary":
        op = g.pick("add", "sub", "mul", "div", "maximum", "minimum", "clamp_min", "clamp_max", "pow")
        arg = g.pick(y, scal, scals, tens) if op not in ("maximum", "minimum") else g.pick(y, scal, scals)
        extra = ", alpha=" + g.pick("2", "0.5") if op in ("add", "sub") and arg == y and g.chance(0.4) else ""
        call = f"torch._foreach_{op}{u}(x, {arg}{extra})"
        if op == "pow" and g.chance(0.2):
            call = f"torch._foreach_pow({scal}, x)"
    elif kind == "pointwise":
        op = g.pick("addcmul", "addcdiv")
        z = f"[{', '.join(g.leaf(s, dt if same else g.pick(*FLOATS)) for s in shapes)}]"
        val = g.pick("", ", value=0.5", ", value=2", f", {scals}", ", torch.tensor([0.5] * %d)" % n)
        call = f"torch._foreach_{op}{u}(x, y, {z}{val})"
    elif kind == "lerp":
        call = f"torch._foreach_lerp{u}(x, y, {g.pick('0.25', scals, y)})"
    elif kind == "norm":
        call = f"torch._foreach_norm(x{g.pick('', ', 1', ', 2', ', float(\"inf\")', ', 0.5', ', 0')}" \
               f"{g.pick('', ', dtype=torch.float64')})"
        inplace = False
    else:
        op = g.pick("zero_", "copy_", "clone", "max")
        call = {"zero_": "torch._foreach_zero_(x)", "copy_": "torch._foreach_copy_(x, y)",
                "clone": "torch._foreach_clone(x)", "max": "torch._foreach_max(x)"}[op]
        inplace = op.endswith("_")
    res = "[r is None, x]" if inplace else "[r, x]"
    return g.head(exact=kind in ("binary", "misc") and inplace) + f"x = {x}\ny = {y}\nr = {call}\nout = {res}\n"


def clip_program(g):
    """Gradient clipping and total norms over parameters with mixed dtypes and None gradients."""
    n = g.pick(1, 2, 3)
    same = g.chance(0.6)
    dt = g.pick(*FLOATS)
    specs = []
    for _ in range(n):
        specs.append(f"({g.pick((3,), (2, 3), (4, 1), (), (0, 2))!r}, {(dt if same else g.pick(*FLOATS))!r}, "
                     f"'normal', {g.next_seed()})")
    kind = g.pick("halves", "normal", "normal", "nan", "large", "tiny", "edge")
    none = g.chance(0.25)
    norm = g.pick("2", "1", "float('inf')", "0.5", "2.0", "3", "'inf'", "0", "float('-inf')")
    foreach = g.pick("None", "False", "True")
    nonfinite = g.pick("False", "True")
    src = g.head() + f"ps = params({', '.join(specs)})\ngrads(ps, {kind!r}, {g.next_seed()}, {g.pick('c', 't', 's')!r})\n"
    if none:
        src += "ps[0].grad = None\n"
    form = g.pick("norm", "norm", "value", "total", "with_norm", "tensor")
    if form == "norm":
        src += f"r = U.clip_grad_norm_(ps, {g.pick('1.0', '0.1', '100.0', '0.0')}, norm_type={norm}, " \
               f"error_if_nonfinite={nonfinite}, foreach={foreach})\n"
    elif form == "value":
        src += f"r = U.clip_grad_value_(ps, {g.pick('0.5', '1', '0.0', '2.5')}, foreach={foreach})\n"
    elif form == "total":
        src += f"r = U.get_total_norm([p.grad for p in ps if p.grad is not None], norm_type={norm}, " \
               f"error_if_nonfinite={nonfinite}, foreach={foreach})\n"
    elif form == "with_norm":
        src += f"r = U.clip_grads_with_norm_(ps, {g.pick('1.0', '0.5')}, torch.tensor({g.pick('2.0', '0.25', '0.0')}), " \
               f"foreach={foreach})\n"
    else:
        src += f"r = U.clip_grad_norm_(ps[0], {g.pick('1.0', '0.3')}, norm_type={norm})\n"
    return src + "out = [r, [p.grad for p in ps]]\n"


def vector_program(g):
    """parameters_to_vector and vector_to_parameters: values, dtypes and the parameters kept."""
    dt = g.pick(*FLOATS)
    mixed = g.chance(0.15)
    specs = ", ".join(f"({g.pick((3,), (2, 3), (), (0,), (1, 4))!r}, {(g.pick(*FLOATS) if mixed else dt)!r}, "
                      f"'normal', {g.next_seed()}, {g.pick('c', 't')!r})" for _ in range(g.pick(1, 2, 3)))
    src = g.head(exact=True) + f"ps = params({specs})\nkept = list(ps)\n"
    if g.chance(0.5):
        src += "v = U.parameters_to_vector(ps)\nout = [v, v.requires_grad]\n"
    else:
        total = "sum(p.numel() for p in ps)" + g.pick("", "", " + 1", " - 1")
        vec = g.pick(f"torch.arange({total}, dtype=torch.{dt}) / 4", f"torch.arange({total}, dtype=torch.int64)",
                     f"torch.arange({total}).reshape(1, -1)[0]", f"torch.arange(2 * ({total}), dtype=torch.{dt})[::2]")
        src += f"v = {vec}\nU.vector_to_parameters(v, ps)\nout = [ps, [p is q for p, q in zip(ps, kept)]]\n"
    return src


def norm_program(g):
    """weight_norm and spectral_norm, as parametrizations and as the old hooks: the weights, the
    forward, the gradients and the state dict's keys."""
    dt = g.pick("float32", "float32", "float64")
    layer = g.pick(f"nn.Linear(3, 4, dtype=torch.{dt})", f"nn.Conv1d(2, 3, 2, dtype=torch.{dt})",
                   f"nn.Linear(1, 2, bias=False, dtype=torch.{dt})")
    x = "(3, 3)" if "Linear(3" in layer else "(2, 1)" if "Linear(1" in layer else "(2, 2, 4)"
    kind = g.pick("wn", "wn_old", "sn", "sn_old")
    dim = g.pick("0", "1", "None", "-1", "2")
    call = {"wn": f"parametrizations.weight_norm(m, dim={dim})", "wn_old": f"U.weight_norm(m, dim={dim})",
            "sn": f"parametrizations.spectral_norm(m, n_power_iterations={g.pick(1, 2, 0)}, dim={g.pick('None', '0', '1')})",
            "sn_old": f"U.spectral_norm(m, n_power_iterations={g.pick(1, 2)})"}[kind]
    src = g.head() + f"m = {layer}\nm = {call}\nx = leaf({x}, {dt!r}, 'normal', {g.next_seed()})\n"
    if g.chance(0.3):
        src += "m.eval()\n"
    src += "y = m(x)\nr = torch.autograd.grad(y.sum(), [p for p in m.parameters()], allow_unused=True)\n"
    if kind == "wn_old" and g.chance(0.5):
        src += "U.remove_weight_norm(m)\n"
    if kind == "sn_old" and g.chance(0.5):
        src += "U.remove_spectral_norm(m)\n"
    return src + "out = [y, r, m.weight, sorted(m.state_dict().keys()), [n for n, _ in m.named_parameters()]]\n"


def parametrize_program(g):
    """register_parametrization: a user parametrization, orthogonal, unsafe shapes, removal."""
    dt = g.pick("float32", "float64")
    n = g.pick(3, 2, 4)
    kind = g.pick("sym", "sym", "orth", "unsafe", "inverse")
    src = g.head() + f"m = nn.Linear({n}, {n}, dtype=torch.{dt})\n"
    if kind == "sym":
        src += ("class Sym(nn.Module):\n    def forward(self, X):\n        return X.triu() + X.triu(1).transpose(0, 1)\n"
                "parametrize.register_parametrization(m, 'weight', Sym())\n")
    elif kind == "inverse":
        src += ("class Scale(nn.Module):\n    def forward(self, X):\n        return X * 2\n"
                "    def right_inverse(self, W):\n        return W / 2\n"
                "parametrize.register_parametrization(m, 'weight', Scale())\n"
                f"m.weight = leaf(({n}, {n}), {dt!r}, 'halves', {g.next_seed()})\n")
    elif kind == "orth":
        src += f"parametrizations.orthogonal(m, orthogonal_map={g.pick('None', repr('cayley'), repr('householder'), repr('matrix_exp'))})\n"
    else:
        src += ("class Cut(nn.Module):\n    def forward(self, X):\n        return X[:, :1]\n"
                f"parametrize.register_parametrization(m, 'weight', Cut(), unsafe={g.pick('True', 'False')})\n")
    src += f"x = leaf((2, {n}), {dt!r}, 'normal', {g.next_seed()})\n"
    if g.chance(0.3):
        src += f"parametrize.remove_parametrizations(m, 'weight', leave_parametrized={g.pick('True', 'False')})\n"
    return src + ("w = m.weight\nr = torch.autograd.grad(w.sum(), list(m.parameters()), allow_unused=True)\n"
                  "out = [w, r, parametrize.is_parametrized(m), sorted(m.state_dict().keys())]\n")


def rnn_program(g):
    """pad_sequence, pack_padded_sequence, pad_packed_sequence, pack_sequence and their gradients."""
    dt = g.pick("float32", "float64", "int64", "float16", "bool")
    feat = g.pick((), (2,), (2, 3))
    lens = [g.pick(0, 1, 2, 3, 4) for _ in range(g.pick(1, 2, 3))]
    if g.chance(0.5):
        lens = sorted(lens, reverse=True)
    diff = dt in ("float32", "float64")
    seqs = ", ".join(g.leaf((k,) + feat, dt, layout="c") + (".requires_grad_()" if diff else "") for k in lens)
    exact = True
    src = g.head(exact) + f"seqs = [{seqs}]\n"
    bf = g.pick("True", "False")
    form = g.pick("pad", "pack", "pack", "roundtrip", "sequence", "unpad")
    if form == "pad":
        src += f"r = R.pad_sequence(seqs, batch_first={bf}, padding_value={g.pick('0.0', '-1', '2.5')}, " \
               f"padding_side={g.pick(repr('right'), repr('left'))})\n"
    elif form in ("pack", "roundtrip"):
        lengths = g.pick(f"{lens!r}", f"torch.tensor({lens!r})", f"torch.tensor({lens!r}, dtype=torch.int32)")
        # The padded batch drawn whole (batch first or time first), its gradient asked of it.
        shape = ((len(lens), max(lens)) if bf == "True" else (max(lens), len(lens))) + feat
        src += (f"p = {g.leaf(shape, dt, layout='c')}\np.requires_grad_({diff})\nseqs = [p]\n"
                f"r = R.pack_padded_sequence(p, {lengths}, batch_first={bf}, enforce_sorted={g.pick('True', 'False')})\n")
        if form == "roundtrip":
            src += f"r = R.pad_packed_sequence(r, batch_first={g.pick('True', 'False')}, " \
                   f"padding_value={g.pick('0.0', '-2')}, total_length={g.pick('None', max(lens), max(lens) + 2, 1)})\n"
    elif form == "sequence":
        src += f"r = R.pack_sequence(seqs, enforce_sorted={g.pick('True', 'False')})\nr = [r, R.unpack_sequence(r)]\n"
    else:
        src += f"p = R.pad_sequence(seqs, batch_first={bf})\nr = R.unpad_sequence(p, torch.tensor({lens!r}), batch_first={bf})\n"
    src += "out = [list(r) if isinstance(r, tuple) else r]\n"
    if diff:
        src += ("first = r[0] if isinstance(r, (tuple, list)) else r\n"
                "first = first[0] if isinstance(first, (tuple, list)) else first\n"
                "out.append(torch.autograd.grad(first.float().sum() if first.numel() else first.sum(), seqs, "
                "allow_unused=True))\n")
    return src


OPTIMIZERS = {
    "SGD": ["momentum={m}", "dampening={d}", "nesterov={b}", "weight_decay={wd}", "maximize={b}", "foreach={f}",
            "fused={fu}"],
    "Adam": ["betas={betas}", "eps={eps}", "weight_decay={wd}", "amsgrad={b}", "maximize={b}", "foreach={f}",
             "capturable=False", "differentiable=False", "fused={fu}", "decoupled_weight_decay={b}"],
    "AdamW": ["betas={betas}", "weight_decay={wd}", "amsgrad={b}", "maximize={b}", "foreach={f}", "fused={fu}"],
    "Adagrad": ["lr_decay={ld}", "weight_decay={wd}", "initial_accumulator_value={iv}", "maximize={b}",
                "foreach={f}", "fused={fu}"],
    "Adadelta": ["rho={rho}", "eps={eps}", "weight_decay={wd}", "maximize={b}", "foreach={f}"],
    "Adamax": ["betas={betas}", "weight_decay={wd}", "maximize={b}", "foreach={f}"],
    "NAdam": ["momentum_decay={md}", "weight_decay={wd}", "decoupled_weight_decay={b}", "maximize={b}", "foreach={f}"],
    "RAdam": ["weight_decay={wd}", "decoupled_weight_decay={b}", "maximize={b}", "foreach={f}"],
    "RMSprop": ["alpha={rho}", "momentum={m}", "centered={b}", "weight_decay={wd}", "maximize={b}", "foreach={f}"],
    "Rprop": ["etas=(0.4, 1.3)", "step_sizes=(1e-4, 5.0)", "maximize={b}", "foreach={f}"],
    "ASGD": ["lambd={ld}", "alpha={rho}", "t0={t0}", "weight_decay={wd}", "maximize={b}", "foreach={f}"],
    "Adafactor": ["beta2_decay={b2d}", "weight_decay={wd}", "maximize={b}", "foreach={f}"],
    "SparseAdam": [],
    "Muon": ["momentum={m}", "nesterov={b}", "weight_decay={wd}"],
    "LBFGS": ["history_size={t0}", "line_search_fn={ls}"],
}


def optim_program(g):
    """An optimizer's steps over seeded gradients: options, groups, state dict round trips, zero_grad."""
    name = g.pick(*OPTIMIZERS)
    values = {"m": g.pick("0", "0.9", "0.5"), "d": g.pick("0", "0.1"), "b": g.pick("False", "True"),
              "wd": g.pick("0", "0", "0.1", "1e-2"), "f": g.pick("None", "False", "False", "True"),
              "fu": g.pick("None", "None", "None", "True"), "betas": g.pick("(0.9, 0.999)", "(0.5, 0.9)", "(0.0, 0.99)"),
              "eps": g.pick("1e-8", "1e-3"), "ld": g.pick("0", "0.01"), "iv": g.pick("0", "0.5"),
              "rho": g.pick("0.9", "0.5"), "md": g.pick("4e-3", "0.1"), "t0": g.pick("2", "1e6", "5"),
              "b2d": g.pick("-0.8", "-0.5"), "ls": g.pick("None", "'strong_wolfe'")}
    opts = [o.format(**values) for o in OPTIMIZERS[name] if g.chance(0.6)]
    # fused with foreach is refused by every optimizer; nesterov needs momentum without dampening.
    dt = g.pick("float32", "float32", "float64", "float16", "bfloat16", "complex64" if name != "Muon" else "float32")
    shapes = [g.pick((3, 2), (2, 2), (4,), (), (1, 3)) for _ in range(g.pick(1, 2))]
    if name == "Muon":
        shapes = [(3, 2) for _ in shapes]
    # Parameters transposed or stepped at times: the state follows their layout.
    specs = ", ".join(f"({s!r}, {dt!r}, 'normal', {g.next_seed()}, {g.pick('c', 'c', 't', 's')!r})" for s in shapes)
    lr = g.pick("0.01", "0.1", "1.0", "torch.tensor(0.05)")
    src = g.head() + f"ps = params({specs})\n"
    groups = g.chance(0.25) and len(shapes) == 2
    if groups:
        args = f"[{{'params': ps[:1]}}, {{'params': ps[1:], 'lr': {g.pick('0.5', '0.001')}}}]"
    else:
        args = "ps"
    src += f"opt = torch.optim.{name}({args}, lr={lr}{''.join(', ' + o for o in opts)})\n"
    steps = g.pick(1, 2, 3)
    kind = g.pick("normal", "halves", "normal", "edge", "large")
    layout = g.pick("c", "c", "t", "s")
    sparse = g.chance(0.06) or name == "SparseAdam"
    src += f"for k in range({steps}):\n    grads(ps, {kind!r}, {g.next_seed()} + 10 * k, {layout!r})\n"
    if sparse:
        src += "    for p in ps:\n        p.grad = p.grad.to_sparse()\n"
    if name == "LBFGS":
        src += "    opt.step(lambda: sum((p.real if p.is_complex() else p).float().pow(2).sum() for p in ps))\n"
    else:
        src += "    opt.step()\n"
    tail = g.pick("none", "reload", "zero", "zero_view")
    if tail == "reload":
        src += (f"sd = opt.state_dict()\nopt2 = torch.optim.{name}({args}, lr={lr}{''.join(', ' + o for o in opts)})\n"
                "opt2.load_state_dict(copy.deepcopy(sd))\n"
                f"grads(ps, {kind!r}, {g.next_seed()})\nopt2.step()\n"
                "out = [ps, tell(sd['state']), tell(opt2.state_dict()['state']), "
                "[sorted(gr.keys()) for gr in opt2.state_dict()['param_groups']]]\n")
    elif tail in ("zero", "zero_view"):
        if tail == "zero_view":
            src += "base = [torch.zeros(2 * p.numel(), dtype=p.dtype) for p in ps]\n" \
                   "for p, b in zip(ps, base):\n    p.grad = b[::2].view(p.shape) if p.dim() else b[0]\n"
        src += "opt.zero_grad(set_to_none=False)\n"
        src += "out = [ps, [p.grad for p in ps], base if 'base' in dir() else None]\n"
    else:
        src += "out = [ps, tell(opt.state_dict()['state']), [g['lr'] for g in opt.param_groups]]\n"
    return src


SCHEDULERS = [
    "torch.optim.lr_scheduler.StepLR(opt, step_size={k}, gamma={gamma})",
    "torch.optim.lr_scheduler.MultiStepLR(opt, milestones=[1, 3], gamma={gamma})",
    "torch.optim.lr_scheduler.ExponentialLR(opt, gamma={gamma})",
    "torch.optim.lr_scheduler.OneCycleLR(opt, max_lr={lr}, total_steps={n}, anneal_strategy={anneal})",
    "torch.optim.lr_scheduler.CosineAnnealingLR(opt, T_max={k}, eta_min=0.001)",
    "torch.optim.lr_scheduler.CosineAnnealingWarmRestarts(opt, T_0={k}, T_mult={k})",
    "torch.optim.lr_scheduler.LambdaLR(opt, lambda e: 0.9 ** e)",
    "torch.optim.lr_scheduler.LinearLR(opt, start_factor=0.25, total_iters={k})",
    "torch.optim.lr_scheduler.ConstantLR(opt, factor=0.5, total_iters={k})",
    "torch.optim.lr_scheduler.PolynomialLR(opt, total_iters={k}, power={gamma})",
    "torch.optim.lr_scheduler.CyclicLR(opt, base_lr=0.01, max_lr={lr}, step_size_up={k}, cycle_momentum=False)",
    "torch.optim.lr_scheduler.SequentialLR(opt, [torch.optim.lr_scheduler.ConstantLR(opt, factor=0.1, total_iters=2), "
    "torch.optim.lr_scheduler.ExponentialLR(opt, gamma={gamma})], milestones=[2])",
    "torch.optim.lr_scheduler.ReduceLROnPlateau(opt, mode={mode}, factor={gamma}, patience={p}, threshold=0.01)",
]


def scheduler_program(g):
    """A scheduler stepped a few times over an optimizer's steps: the lr after each and the parameter."""
    form = g.pick(*SCHEDULERS)
    n = g.pick(4, 6, 8)
    sched = form.format(k=g.pick(1, 2, 3), gamma=g.pick("0.5", "0.9", "0.1"), lr=g.pick("0.5", "1.0"), n=n,
                        anneal=g.pick("'cos'", "'linear'"), mode=g.pick("'min'", "'max'"), p=g.pick(0, 1))
    dt = g.pick("float32", "float64")
    opt = g.pick("SGD(ps, lr=0.1, momentum=0.9)", "Adam(ps, lr=0.1)", "SGD(ps, lr=0.1)")
    src = g.head() + f"ps = params(((3,), {dt!r}, 'normal', {g.next_seed()}))\nopt = torch.optim.{opt}\n" \
                     f"s = {sched}\nlrs = []\n"
    losses = [g.pick("1.0", "0.5", "2.0", "float('nan')") for _ in range(n)]
    src += (f"for k, loss in enumerate([{', '.join(losses)}][:{n - 1}]):\n"
            f"    grads(ps, 'normal', {g.next_seed()} + k)\n    opt.step()\n"
            "    s.step(loss) if isinstance(s, torch.optim.lr_scheduler.ReduceLROnPlateau) else s.step()\n"
            "    lrs.append([gr['lr'] for gr in opt.param_groups])\n"
            "out = [lrs, ps, sorted(k for k in s.state_dict() if not k.startswith('_'))]\n")
    return src


MODULES = [
    "nn.Linear(3, 2, dtype=torch.{dt})", "nn.Conv1d(2, 3, 2, dtype=torch.{dt})", "nn.BatchNorm1d(3, dtype=torch.{dt})",
    "nn.LayerNorm(3, dtype=torch.{dt})", "nn.Embedding(4, 3, padding_idx=1, dtype=torch.{dt})",
    "nn.Sequential(nn.Linear(3, 4, dtype=torch.{dt}), nn.ReLU(), nn.Linear(4, 2, bias=False, dtype=torch.{dt}))",
    "Buffered()",
]

MODULE_HEAD = """class Buffered(nn.Module):
    def __init__(self):
        super().__init__()
        self.w = nn.Parameter(torch.arange(6.).reshape(2, 3) / 4)
        self.register_buffer('kept', torch.arange(3))
        self.register_buffer('dropped', torch.ones(2), persistent=False)
        self.register_buffer('none', None)
"""


def module_program(g):
    """nn.Module's machinery: state dicts and their loading, buffers, conversions, deepcopy and apply."""
    dt = g.pick("float32", "float64")
    make = g.pick(*MODULES).format(dt=dt)
    src = g.head(exact=True) + MODULE_HEAD + f"m = {make}\nkept = [p for p in m.parameters()]\n"
    form = g.pick("sd", "load", "load", "assign", "convert", "copy", "copy_views", "apply", "buffers")
    if form == "sd":
        src += f"out = [[k, v] for k, v in m.state_dict(keep_vars={g.pick('True', 'False')}).items()]\n"
    elif form in ("load", "assign"):
        change = g.pick("same", "shape", "missing", "extra", "dtype", "int", "layout")
        src += (f"m2 = {make}\nwith torch.no_grad():\n    for p in m2.parameters():\n"
                f"        p.copy_(torch.arange(p.numel()).reshape(p.shape) / 8)\nsd = m2.state_dict()\n")
        if change == "shape":
            src += "k = next(iter(sd))\nsd[k] = torch.zeros(7)\n"
        elif change == "missing":
            src += "sd.pop(next(iter(sd)))\n"
        elif change == "extra":
            src += "sd['surplus'] = torch.ones(1)\n"
        elif change == "dtype":
            src += "sd = {k: v.half() if v.is_floating_point() else v for k, v in sd.items()}\n"
        elif change == "int":
            src += "sd = {k: v.long() for k, v in sd.items()}\n"
        elif change == "layout":
            src += "sd = {k: v.t().contiguous().t() if v.dim() == 2 else torch.stack([v, v], -1)[..., 0] for k, v in sd.items()}\n"
        assign = "True" if form == "assign" else "False"
        src += (f"r = m.load_state_dict(sd, strict={g.pick('True', 'False')}, assign={assign})\n"
                "out = [list(r.missing_keys), list(r.unexpected_keys), m.state_dict(), "
                "[p is q for p, q in zip(m.parameters(), kept)], [type(p).__name__ for p in m.parameters()], "
                "[p.requires_grad for p in m.parameters()]]\n")
    elif form == "convert":
        conv = g.pick("m.half()", "m.double()", "m.bfloat16()", "m.float()", "m.to(torch.float16)",
                      "m.to(torch.int32)", "m.to(torch.complex64)", "m.requires_grad_(False)", "m.to(dtype=torch.float64)")
        src += f"r = {conv}\nout = [r is m, list(m.state_dict().items()), [p is q for p, q in zip(m.parameters(), kept)], " \
               "[p.requires_grad for p in m.parameters()]]\n"
    elif form == "copy":
        src += ("c = copy.deepcopy(m)\nout = [list(c.state_dict().items()), "
                "[p is q for p, q in zip(c.parameters(), kept)], "
                "[p.data_ptr() == q.data_ptr() for p, q in zip(c.parameters(), kept)], "
                "[type(p).__name__ for p in c.parameters()]]\n")
    elif form == "copy_views":
        # Views copied together stay views of one copied storage.
        src += (f"a = {g.leaf((2, 3), g.pick('float32', 'float64', 'float16', 'int64', 'bool'), layout='c')}\n"
                "c = copy.deepcopy([a, a.t(), a[:, ::2], a[1], nn.Parameter(a.t().clone().float()), m])\n"
                "c[0].mul_(2)\nout = [c[:5], [x.storage_offset() for x in c[:5]], type(c[4]).__name__, "
                "[p is q for p, q in zip(c[5].parameters(), kept)], list(c[5].state_dict().items())]\n")
    elif form == "apply":
        fill = g.pick("nn.init.zeros_", "lambda t: nn.init.constant_(t, 0.25)", "nn.init.normal_",
                      "lambda t: nn.init.uniform_(t, -0.5, 0.5)")
        src += (f"def init(mod):\n    for p in mod.parameters(recurse=False):\n        ({fill})(p)\n"
                "r = m.apply(init)\nout = [r is m, list(m.state_dict().items()), [p is q for p, q in zip(m.parameters(), kept)]]\n")
    else:
        src += "out = [list(m.named_buffers()), list(m.state_dict().keys()), [n for n, _ in m.named_parameters()]]\n"
    return src


INITS = [
    "nn.init.uniform_(t, -2, 3)", "nn.init.normal_(t, 0.5, 2)", "nn.init.constant_(t, {c})", "nn.init.ones_(t)",
    "nn.init.zeros_(t)", "nn.init.eye_(t)", "nn.init.dirac_(t)", "nn.init.dirac_(t, groups=2)",
    "nn.init.xavier_uniform_(t, gain={c})", "nn.init.xavier_normal_(t)",
    "nn.init.kaiming_uniform_(t, a={c}, mode={mode}, nonlinearity={nl})", "nn.init.kaiming_normal_(t, mode={mode})",
    "nn.init.trunc_normal_(t, std=0.5, a=-1, b=1)", "nn.init.orthogonal_(t)", "nn.init.sparse_(t, 0.5)",
    "nn.init._calculate_fan_in_and_fan_out(t)", "nn.init.calculate_gain({nl}, {c})",
]


def init_program(g):
    """A torch.nn.init fill under a fixed seed: values, dtype, errors on too few dimensions."""
    shape = g.pick((3, 4), (4, 3), (2, 3, 4), (4, 2, 3, 3), (5,), (), (0, 3), (3, 0), (2, 2, 1, 1, 1))
    dt = g.pick("float32", "float32", "float64", "float16", "bfloat16", "int64")
    form = g.pick(*INITS).format(c=g.pick("0.5", "2", "1"), mode=g.pick("'fan_in'", "'fan_out'"),
                                 nl=g.pick("'relu'", "'leaky_relu'", "'tanh'", "'linear'", "'selu'", "'conv2d'"))
    layout = g.pick("c", "c", "t") if len(shape) >= 2 else "c"
    # orthogonal_ goes through a QR factorisation, rounded in an order of its own.
    return g.head(exact="orthogonal" not in form) + f"t = {g.leaf(shape, dt, layout=layout)}\nr = {form}\nout = [r, t, r is t]\n"


GENERATORS = [(foreach_program, 5), (clip_program, 5), (vector_program, 2), (norm_program, 3),
              (parametrize_program, 2), (rnn_program, 3), (optim_program, 9), (scheduler_program, 3),
              (module_program, 5), (init_program, 4)]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
