"""A seeded generator of programs over torch.nn.utils as a user reaches it,
with the edges the broader utils comparison (utils_programs.py) leaves out:
gradient clipping with max_norm at zero or below and norm types 1, 2, inf,
-inf, 0 and 3.5, parameters to and from one vector over transposed and
stepped parameters (the parameters then alias the vector), wrong lengths;
pad_sequence (padding side and value), pack_padded_sequence (sorted or not,
bad lengths), pad_packed_sequence's total_length, pack_sequence,
unpad_sequence and unpack_sequence; nn.RNN, nn.GRU and nn.LSTM over padded
and packed batches with their seeded weights; register_parametrization
(chained, a right inverse of one or two tensors, cached(), removal leaving
the parametrized value or the original); pruning (l1_unstructured,
ln_structured, global_unstructured, custom_from_mask, identity, pruning
twice, remove; the random methods now and then); weight_norm,
spectral_norm and orthogonal; fusing a convolution or a linear layer with
the batch norm after it; functional_call (torch.func and the stateless
form: partial, tied and strict dicts, buffers a training batch norm
updates); skip_init. The runner is utils_programs' with the pruning,
fusion and stateless modules added.

A program binds `out`; the runner reports it described (tensors as
[dtype, shape, strides, values]) or the exception's type and first message
line, and the default generator's next draw afterwards. A program whose
first line is "# exact" is compared bit for bit."""

from program_draws import draw_programs
from utils_programs import HELPERS, RUN, Gen

RUNNER = HELPERS + r'''
from torch.nn.utils import fusion, prune, stateless
import torch.func


def attempt(f):
    """f()'s result, or its refusal told as the runner tells one."""
    try:
        return f()
    except Exception as e:
        return refusal(e, 200)


def snapshot(r):
    """r with its tensors copied (detached, in their layouts), so that a later
    training step leaves them as they were; sequences as lists."""
    if isinstance(r, torch.Tensor):
        return torch.empty_strided(r.shape, r.stride(), dtype=r.dtype).copy_(r.detach())
    if isinstance(r, (list, tuple)):
        return [snapshot(x) for x in r]
    return r


def step(m, x):
    """One SGD step of m over the sum of m(x): the gradients and the parameters after it."""
    opt = torch.optim.SGD(m.parameters(), lr=0.1)
    m(x).float().sum().backward()
    opt.step()
    return [[p.grad for p in m.parameters()], list(m.parameters())]


NAMES.update(prune=prune, fusion=fusion, stateless=stateless, P=parametrizations, attempt=attempt, step=step, snapshot=snapshot)
''' + RUN

HALVES = ("float32", "float32", "float64", "float16", "bfloat16")
INF = "float('inf')"


def specs_text(g, n, dtype, mixed, shapes=((3,), (2, 3), (4, 1), (), (0, 2), (3, 5))):
    """`n` parameter specs for params(): shapes, dtypes (each its own with
    `mixed`) and layouts drawn."""
    out = []
    for _ in range(n):
        shape = g.pick(*shapes)
        layout = g.pick("c", "c", "t", "s") if len(shape) >= 2 and 0 not in shape else "c"
        out.append(f"({shape!r}, {(g.pick(*HALVES) if mixed else dtype)!r}, 'normal', {g.next_seed()}, {layout!r})")
    return ", ".join(out)


def relaid(g, var, rank):
    """Now and then a line giving the module `var`'s weight (of `rank`
    dimensions) another layout: transposed, reversed or channels-last."""
    if not g.chance(0.25):
        return ""
    if rank == 4:
        return f"{var}.to(memory_format=torch.channels_last)\n"
    order = ", ".join(map(str, reversed(range(rank))))
    return f"{var}.weight = nn.Parameter({var}.weight.detach().permute({order}).contiguous().permute({order}))\n"


def trained(g, items, x="x"):
    """The line binding `out` to `items` (source text of a list); now and then
    with a snapshot of them and then one training step of `m` over `x`."""
    if not g.chance(0.3):
        return f"out = {items}\n"
    return f"out = snapshot({items})\nout.append(attempt(lambda: step(m, {x})))\n"


def clip_program(g):
    """clip_grad_norm_, clip_grad_value_, get_total_norm and
    clip_grads_with_norm_ at their edges: max_norm zero or negative, every
    norm type, None gradients, an empty list, the gradients kept in place."""
    n = g.pick(0, 1, 2, 3, 3)
    dt = g.pick(*HALVES)
    src = g.head() + f"ps = params({specs_text(g, n, dt, g.chance(0.3))})\n"
    kind = g.pick("normal", "normal", "halves", "large", "tiny", "nan", "edge")
    src += f"grads(ps, {kind!r}, {g.next_seed()}, {g.pick('c', 'c', 't')!r})\n"
    if n and g.chance(0.25):
        src += f"ps[{g.rng.randrange(n)}].grad = None\n"
    src += "kept = [p.grad for p in ps]\n"
    norm = g.pick("1", "2", "2.0", INF, f"-{INF}", "0", "3.5", "'inf'", "0.5")
    foreach = g.pick("False", "False", "None", "True")
    nonfinite = g.pick("False", "False", "True")
    form = g.pick("norm", "norm", "norm", "value", "total", "with_norm")
    target = g.pick("ps", "ps", "iter(ps)", "ps[0] if ps else []")
    if form == "norm":
        max_norm = g.pick("1.0", "0.0", "-1.0", "0.5", "1e-6", "1e30", "2")
        src += (f"r = U.clip_grad_norm_({target}, {max_norm}, norm_type={norm}, error_if_nonfinite={nonfinite}, "
                f"foreach={foreach})\n")
    elif form == "value":
        src += f"r = U.clip_grad_value_({target}, {g.pick('0.5', '0', '-1.0', '1e-3', INF, '2')}, foreach={foreach})\n"
    elif form == "total":
        src += (f"r = U.get_total_norm([p.grad for p in ps if p.grad is not None], norm_type={norm}, "
                f"error_if_nonfinite={nonfinite}, foreach={foreach})\n")
    else:
        total = g.pick("torch.tensor(2.0)", "torch.tensor(0.0)", "torch.tensor(0.25, dtype=torch.float64)",
                       f"U.get_total_norm([p.grad for p in ps if p.grad is not None], {norm})")
        src += f"r = U.clip_grads_with_norm_({target}, {g.pick('1.0', '0.0', '-2.0')}, {total}, foreach={foreach})\n"
    return src + "out = [r, [p.grad for p in ps], [p.grad is k for p, k in zip(ps, kept)]]\n"


def vector_program(g):
    """parameters_to_vector (and its gradient) and vector_to_parameters over
    transposed and stepped parameters: the parameters take views of the
    vector (a later write into it shows through); wrong lengths, a vector of
    two dimensions, of another dtype, or not a tensor; no parameters."""
    n = g.pick(0, 1, 2, 2, 3, 3)
    dt = g.pick(*HALVES)
    src = g.head(exact=True) + f"ps = params({specs_text(g, n, dt, g.chance(0.15))})\nkept = list(ps)\n"
    if g.chance(0.4):
        src += (f"v = U.parameters_to_vector({g.pick('ps', 'iter(ps)', '(p for p in ps)')})\n"
                "out = [v, v.requires_grad, attempt(lambda: torch.autograd.grad("
                "(v * torch.arange(v.numel()).to(v.dtype)).sum(), ps) if v.numel() else ())]\n")
        return src
    total = "sum(p.numel() for p in ps)" + g.pick("", "", "", " + 1", " - 1")
    vec = g.pick(f"torch.arange({total}, dtype=torch.{dt}) / 4", f"torch.arange({total}, dtype=torch.{dt}) / 4",
                 f"torch.arange(2 * ({total}), dtype=torch.{dt})[::2] / 8", f"torch.arange({total}).double()",
                 f"torch.arange({total}, dtype=torch.{dt}).reshape(1, -1)", f"list(range({total}))")
    src += f"v = {vec}\nr = U.vector_to_parameters(v, ps)\n"
    if g.chance(0.5):
        src += "v.mul_(-1)\n" if "list(" not in vec else ""
    return src + ("out = [r, ps, [p is q for p, q in zip(ps, kept)], [type(p).__name__ for p in ps], "
                  "[p.requires_grad for p in ps], [p.is_leaf for p in ps]]\n")


def sequences(g, dt, feat, lens, grad):
    return "[" + ", ".join(g.leaf((k,) + feat, dt, layout="c") + (".requires_grad_()" if grad else "") for k in lens) + "]"


def pad_program(g):
    """The padded and packed sequence helpers with their edges: padding
    side and value, unsorted lengths with enforce_sorted, a zero or too
    long length, total_length below the longest, sequences of unequal
    trailing sizes, an empty list."""
    dt = g.pick("float32", "float32", "float64", "float16", "bfloat16", "int64", "bool")
    feat = g.pick((), (), (2,), (3, 1))
    lens = [g.pick(1, 2, 3, 4) for _ in range(g.pick(1, 2, 3, 4))]
    if g.chance(0.5):
        lens.sort(reverse=True)
    grad = dt in ("float32", "float64") and g.chance(0.5)
    src = g.head(exact=True) + f"seqs = {sequences(g, dt, feat, lens, grad)}\n"
    if g.chance(0.06):
        src += g.pick("seqs = []\n", f"seqs.append({g.leaf((2, 5), dt)})\n")
    bf = g.pick("True", "False")
    form = g.pick("pad", "pad", "pack", "roundtrip", "sequence", "unpad", "unpack")
    if form == "pad":
        src += (f"r = R.pad_sequence(seqs, batch_first={bf}, padding_value={g.pick('0.0', '-1', '2.5', INF)}, "
                f"padding_side={g.pick(repr('right'), repr('left'), repr('middle'))})\n")
    elif form in ("pack", "roundtrip"):
        use = list(lens)
        if g.chance(0.12):
            use[g.rng.randrange(len(use))] = g.pick(0, max(lens) + 1, -1)
        lengths = g.pick(f"{use!r}", f"torch.tensor({use!r})", f"torch.tensor({use!r}, dtype=torch.int32)")
        src += (f"p = R.pad_sequence(seqs, batch_first={bf})\n"
                f"r = R.pack_padded_sequence(p, {lengths}, batch_first={bf}, "
                f"enforce_sorted={g.pick('True', 'False')})\n")
        if form == "roundtrip":
            src += (f"r = R.pad_packed_sequence(r, batch_first={g.pick('True', 'False')}, "
                    f"padding_value={g.pick('0.0', '-2')}, "
                    f"total_length={g.pick('None', max(lens), max(lens) + 2, max(lens) - 1)})\n")
    elif form in ("sequence", "unpack"):
        src += f"r = R.pack_sequence(seqs, enforce_sorted={g.pick('True', 'False')})\n"
        if form == "unpack":
            src += "r = R.unpack_sequence(r)\n"
    else:
        src += (f"p = R.pad_sequence(seqs, batch_first={bf})\n"
                f"r = R.unpad_sequence(p, torch.tensor({lens!r}), batch_first={bf})\n")
    src += "out = [list(r) if isinstance(r, tuple) else r]\n"
    if grad:
        src += ("first = r[0] if isinstance(r, (tuple, list)) else r\n"
                "first = first[0] if isinstance(first, (tuple, list)) else first\n"
                "if isinstance(first, torch.Tensor) and first.requires_grad:\n"
                "    out.append(attempt(lambda: torch.autograd.grad((first * first).sum(), seqs, allow_unused=True)))\n")
    return src


def recurrent_program(g):
    """nn.RNN, nn.GRU or nn.LSTM (layers, directions, projections, batch
    first) seeded alike on both sides, over a padded batch or a packed one,
    with or without an initial state: the outputs, the final state and the
    weights' gradients."""
    kind = g.pick("RNN", "GRU", "LSTM")
    dt = g.pick("float32", "float32", "float64", "float16", "bfloat16")
    hidden, inp = g.pick(2, 3), g.pick(1, 3)
    layers, bi, bf = g.pick(1, 1, 2), g.pick(False, False, True), g.pick(False, True)
    opts = f"{inp}, {hidden}, num_layers={layers}, bidirectional={bi}, batch_first={bf}, dtype=torch.{dt}"
    if g.chance(0.2):
        opts += ", bias=False"
    if kind == "RNN" and g.chance(0.4):
        opts += ", nonlinearity='relu'"
    proj = kind == "LSTM" and g.chance(0.25)
    if proj:
        opts += ", proj_size=1"
    lens = [g.pick(1, 2, 3, 4) for _ in range(g.pick(1, 2, 3))]
    batch, steps = len(lens), max(lens)
    src = g.head() + f"m = nn.{kind}({opts})\n"
    shape = (batch, steps, inp) if bf else (steps, batch, inp)
    unbatched = batch == 1 and g.chance(0.4)
    if unbatched:
        shape = (steps, inp)
    src += f"x = {g.leaf(shape, dt, 'normal', g.pick('c', 'c', 't'))}\n"
    packed = not unbatched and g.chance(0.35)
    if packed:
        sort = g.pick("True", "False")
        if sort == "True":
            lens.sort(reverse=True)
        src += f"x = R.pack_padded_sequence(x, {lens!r}, batch_first={bf}, enforce_sorted={sort})\n"
    dirs = 2 if bi else 1
    call = "m(x)"
    if g.chance(0.35):
        h_size = 1 if proj else hidden
        mid = () if unbatched else (batch,)
        h0 = g.leaf((layers * dirs, *mid, h_size), dt, "normal", "c")
        if kind == "LSTM":
            c0 = g.leaf((layers * dirs, *mid, hidden), dt, "normal", "c")
            call = f"m(x, ({h0}, {c0}))"
        else:
            call = f"m(x, {h0})"
    src += f"y, h = {call}\n"
    if packed:
        src += f"y = R.pad_packed_sequence(y, batch_first={bf})[0]\n"
    return src + "out = [y, h, attempt(lambda: torch.autograd.grad((y * y).sum(), list(m.parameters())))]\n"


# Simple parametrizations: (class text, whether it has a right inverse).
PARAMETRIZATIONS = {
    "Scale": "class Scale(nn.Module):\n    def forward(self, X):\n        return X * 2\n"
             "    def right_inverse(self, W):\n        return W / 2\n",
    "Sym": "class Sym(nn.Module):\n    def forward(self, X):\n        return X.triu() + X.triu(1).transpose(0, 1)\n",
    "Shift": "class Shift(nn.Module):\n    def __init__(self):\n        super().__init__()\n"
             "        self.b = nn.Parameter(torch.ones(1) / 4)\n    def forward(self, X):\n        return X + self.b\n",
    "Split": "class Split(nn.Module):\n    def forward(self, A, B):\n        return A + B\n"
             "    def right_inverse(self, W):\n        return W * 0.75, W * 0.25\n",
    "Cut": "class Cut(nn.Module):\n    def forward(self, X):\n        return X[:1]\n",
}


def parametrize_program(g):
    """register_parametrization on a square Linear's weight or its bias:
    chained parametrizations, a right inverse of one or two tensors, an
    assignment through it, cached(), removal leaving the parametrized value
    or the original: the weight, the originals, the gradients, the state
    dict's keys."""
    dt = g.pick("float32", "float32", "float64", "float16", "bfloat16")
    n = g.pick(2, 3)
    names = [g.pick(*PARAMETRIZATIONS)]
    if names[0] not in ("Split", "Cut") and g.chance(0.35):
        names.append(g.pick("Scale", "Sym", "Shift"))
    name = "weight" if g.chance(0.8) or "Sym" in names else "bias"
    src = g.head() + "".join(PARAMETRIZATIONS[k] for k in dict.fromkeys(names)) + f"m = nn.Linear({n}, {n}, dtype=torch.{dt})\n"
    unsafe = ", unsafe=True" if "Cut" in names and g.chance(0.6) else ""
    src += relaid(g, "m", 2)
    for k in names:
        src += f"parametrize.register_parametrization(m, {name!r}, {k}(){unsafe})\n"
    shape = (n, n) if name == "weight" else (n,)
    if g.chance(0.3):
        src += f"setattr(m, {name!r}, {g.leaf(shape, dt, 'halves', 'c')})\n"
    x = g.leaf((2, n), dt, "normal", "c")
    if g.chance(0.35):
        src += f"with parametrize.cached():\n    y = m({x}) + m({x}) * 0.5\n    same = m.{name} is m.{name}\n"
    else:
        src += f"y = m({x})\nsame = m.{name} is m.{name}\n"
    src += "gr = attempt(lambda: torch.autograd.grad(y.sum(), list(m.parameters()), allow_unused=True))\n"
    after = g.pick("none", "none", "remove", "remove", "copy", "transfer", "load")
    if after == "remove":
        src += f"parametrize.remove_parametrizations(m, {name!r}, leave_parametrized={g.pick('True', 'False')})\n"
    elif after == "copy":
        src += "m = copy.deepcopy(m)\n"
    elif after == "transfer":
        src += (f"m2 = nn.Linear({n}, {n}, dtype=torch.{dt})\n"
                f"m2 = parametrize.transfer_parametrizations_and_params(m, m2{g.pick('', f', {name!r}')})\n"
                f"y = [y, m2({x})]\nm = m2\n")
    elif after == "load":
        src += (f"m2 = nn.Linear({n}, {n}, dtype=torch.{dt})\n"
                + "".join(f"parametrize.register_parametrization(m2, {name!r}, {k}(){unsafe})\n" for k in names)
                + f"r = m2.load_state_dict(m.state_dict(), strict={g.pick('True', 'False')})\n"
                f"y = [y, m2({x}), list(r.missing_keys), list(r.unexpected_keys)]\nm = m2\n")
    return src + trained(g, f"[y, same, m.{name}, parametrize.is_parametrized(m), parametrize.is_parametrized(m, {name!r}), "
                         "sorted(m.state_dict().keys()), [k for k, _ in m.named_parameters()], "
                         "parametrize.type_before_parametrizations(m).__name__, gr]", x)


def prune_program(g):
    """The pruning methods on a seeded Linear or Conv2d (and a second
    module for the global one): the masks, the pruned and original
    weights, the forward and the original's gradient; pruning twice,
    removal, amounts out of range."""
    dt = g.pick("float32", "float32", "float64", "float16", "bfloat16")
    layer = g.pick(f"nn.Linear(5, 4, dtype=torch.{dt})", f"nn.Conv2d(2, 3, 2, dtype=torch.{dt})",
                   f"nn.Linear(3, 6, dtype=torch.{dt})")
    x = "(2, 5)" if "Linear(5" in layer else "(2, 3)" if "Linear(3" in layer else "(1, 2, 3, 3)"
    src = g.head() + f"m = {layer}\nm2 = nn.Linear(4, 2, dtype=torch.{dt})\n" + relaid(g, "m", 4 if "Conv" in layer else 2)
    name = g.pick("'weight'", "'weight'", "'bias'")
    amount = g.pick("0.3", "0.5", "0", "1", "2", "0.0", "1.0", "100", "-0.1", "1.5")

    def method():
        kind = g.pick("l1", "l1", "ln", "ln", "global", "mask", "identity", "random")
        if kind == "l1":
            scores = f", importance_scores={g.leaf((), dt, 'normal')} * 0 + m.{name[1:-1]}.detach().abs().flip(0)" \
                if g.chance(0.2) else ""
            return f"prune.l1_unstructured(m, {name}, amount={amount}{scores})"
        if kind == "ln":
            return (f"prune.ln_structured(m, 'weight', amount={g.pick('0.5', '1', '2', '0.34', '0')}, "
                    f"n={g.pick('1', '2', INF, f'-{INF}', repr('fro'))}, dim={g.pick('0', '1', '-1', '3')})")
        if kind == "global":
            return (f"prune.global_unstructured([(m, {name}), (m2, 'weight'), (m2, 'bias')], "
                    f"pruning_method={g.pick('prune.L1Unstructured', 'prune.L1Unstructured', 'prune.RandomUnstructured')}, "
                    f"amount={g.pick('0.3', '4', '0', '0.9')})")
        if kind == "mask":
            mask = g.pick(f"(torch.arange(m.{name[1:-1]}.numel()) % 3 != 0).reshape(m.{name[1:-1]}.shape)",
                          f"(torch.arange(m.{name[1:-1]}.numel()) % 2).reshape(m.{name[1:-1]}.shape).to(torch.{dt})",
                          "torch.zeros(7)")
            return f"prune.custom_from_mask(m, {name}, {mask})"
        if kind == "identity":
            return f"prune.identity(m, {name})"
        return g.pick(f"prune.random_unstructured(m, {name}, amount={amount})",
                      f"prune.random_structured(m, 'weight', amount={g.pick('0.5', '1')}, dim={g.pick('0', '1')})")

    src += f"r = {method()}\n"
    if g.chance(0.3):
        src += f"{method()}\n"
    src += f"x = leaf({x}, {dt!r}, 'normal', {g.next_seed()})\ny = m(x)\n"
    src += "gr = attempt(lambda: torch.autograd.grad(y.sum(), list(m.parameters()), allow_unused=True))\n"
    tail = "[k for k, _ in m.named_buffers()], [k for k, _ in m.named_parameters()], prune.is_pruned(m)"
    if g.chance(0.3):
        src += f"prune.remove(m, {g.pick(name, name, repr('weight'))})\n"
    return src + trained(g, f"[r is m, y, m.weight, m.bias, getattr(m, 'weight_mask', None), getattr(m, 'bias_mask', None), "
                         f"m2.weight, {tail}, gr]")


def norm_program(g):
    """weight_norm (the parametrization and the old hook) with its dims,
    spectral_norm and orthogonal: the weight, the forward, the gradients,
    the names kept, removal."""
    dt = g.pick("float32", "float32", "float64", "float16", "bfloat16")
    layer = g.pick(f"nn.Linear(3, 4, dtype=torch.{dt})", f"nn.Conv1d(2, 3, 2, dtype=torch.{dt})",
                   f"nn.ConvTranspose1d(2, 3, 2, dtype=torch.{dt})", f"nn.Linear(4, 4, bias=False, dtype=torch.{dt})")
    x = "(2, 3)" if "Linear(3" in layer else "(3, 4)" if "Linear(4" in layer else "(2, 2, 4)"
    dim = g.pick("0", "1", "None", "-1", "2", "-3")
    call = g.pick(f"P.weight_norm(m, dim={dim})", f"P.weight_norm(m, dim={dim})", f"U.weight_norm(m, dim={dim})",
                  f"U.weight_norm(m, dim={dim})", f"P.spectral_norm(m, n_power_iterations={g.pick(1, 3)})",
                  f"U.spectral_norm(m)", f"P.orthogonal(m, orthogonal_map={g.pick('None', repr('householder'))})")
    src = g.head() + f"m = {layer}\n" + relaid(g, "m", 3 if "Conv" in layer else 2) + f"r = {call}\n"
    src += f"x = leaf({x}, {dt!r}, 'normal', {g.next_seed()})\ny = m(x)\n"
    src += "gr = attempt(lambda: torch.autograd.grad(y.sum(), list(m.parameters()), allow_unused=True))\n"
    if "U.weight_norm" in call and g.chance(0.4):
        src += "U.remove_weight_norm(m)\n"
    elif "P.weight_norm" in call and g.chance(0.4):
        src += f"parametrize.remove_parametrizations(m, 'weight', leave_parametrized={g.pick('True', 'False')})\n"
    return src + trained(g, "[r is m, y, m.weight, sorted(m.state_dict().keys()), gr]")


def fusion_program(g):
    """A convolution (or linear layer) fused with the batch norm after it in
    eval mode: the fused weights, the fused forward beside the pair's; the
    lower-level weight fusions; a module in training mode, features that do
    not match."""
    dt = g.pick("float32", "float32", "float64", "float16", "bfloat16")
    conv = g.pick("Conv1d(2, 3, 2{b})", "Conv2d(2, 3, 2{b})", "Conv3d(1, 2, 1{b})", "ConvTranspose2d(2, 3, 2{b})",
                  "Linear(3, 4{b})", "Linear(3, 2{b})")
    bias = g.pick("", "", ", bias=False")
    out_ch = int(conv.split(", ")[1].split("{")[0])
    feats = out_ch if g.chance(0.9) else out_ch + 1
    bn = {"Conv1d": "BatchNorm1d", "Conv2d": "BatchNorm2d", "Conv3d": "BatchNorm3d", "ConvTr": "BatchNorm2d",
          "Linear": "BatchNorm1d"}[conv[:6]]
    affine = g.pick("True", "True", "False")
    rank = {"Conv1d": 3, "Conv2d": 4, "Conv3d": 5, "ConvTr": 4, "Linear": 2}[conv[:6]]
    src = g.head() + (f"c = nn.{conv.format(b=bias)[:-1]}, dtype=torch.{dt})\n{relaid(g, 'c', rank)}"
                      f"b = nn.{bn}({feats}, eps={g.pick('1e-5', '0.1')}, affine={affine}, dtype=torch.{dt})\n"
                      f"b.running_mean.copy_({g.leaf((feats,), dt, 'normal', 'c')})\n"
                      f"b.running_var.copy_({g.leaf((feats,), dt, 'normal', 'c')}.abs() + 0.5)\n")
    if affine == "True":
        src += f"with torch.no_grad():\n    b.weight.copy_({g.leaf((feats,), dt, 'normal', 'c')})\n"
    if g.chance(0.9):
        src += "c.eval()\nb.eval()\n"
    x = {"Conv1d": (2, 2, 4), "Conv2d": (1, 2, 3, 3), "Conv3d": (1, 1, 2, 2, 2), "ConvTr": (1, 2, 2, 2),
         "Linear": (2, 3)}[conv[:6]]
    src += f"x = leaf({x!r}, {dt!r}, 'normal', {g.next_seed()})\n"
    form = g.pick("module", "module", "weights")
    if form == "module":
        fuse = "fusion.fuse_linear_bn_eval" if "Linear" in conv else "fusion.fuse_conv_bn_eval"
        transpose = ", transpose=True" if "Transpose" in conv and fuse.endswith("conv_bn_eval") and g.chance(0.8) else ""
        src += f"f = {fuse}(c, b{transpose})\n"
        return src + ("out = [f.weight, f.bias, f(x), b(c(x)), type(f).__name__, f is c, "
                      "[p.requires_grad for p in f.parameters()]]\n")
    if "Linear" in conv:
        src += "r = fusion.fuse_linear_bn_weights(c.weight, c.bias, b.running_mean, b.running_var, b.eps, b.weight, b.bias)\n"
    else:
        src += (f"r = fusion.fuse_conv_bn_weights(c.weight, c.bias, b.running_mean, b.running_var, b.eps, b.weight, "
                f"b.bias, transpose={'Transpose' in conv})\n")
    return src + "out = [list(r), [type(t).__name__ for t in r]]\n"


def functional_call_program(g):
    """torch.func.functional_call and stateless.functional_call over a
    Linear, a Sequential or a training batch norm: partial, extra and tied
    dicts, strict, a tuple of dicts, keyword arguments: the result, the
    gradients of the tensors passed, the module's own parameters and
    buffers afterwards."""
    dt = g.pick("float32", "float32", "float64", "float16", "bfloat16")
    mod = g.pick("lin", "seq", "bn", "tied", "wrapped")
    if mod == "wrapped":
        # A Linear whose weight is pruned or parametrized: the dict names the
        # original, the mask or the weight itself.
        wrap = g.pick("prune.identity(m, 'weight')", "prune.custom_from_mask(m, 'weight', torch.eye(2, 3))",
                      "parametrize.register_parametrization(m, 'weight', nn.Tanh())", "U.weight_norm(m)")
        src = g.head() + (f"m = nn.Linear(3, 2, dtype=torch.{dt})\n{wrap}\n"
                          f"x = leaf((4, 3), {dt!r}, 'normal', {g.next_seed()})\n")
        w = g.leaf((2, 3), dt, "normal", g.pick("c", "t"))
        d = {g.pick("weight", "weight_orig", "weight_mask", "parametrizations.weight.original", "weight_g"): w,
             "bias": g.leaf((2,), dt, "normal", "c")}
    elif mod == "lin":
        src = g.head() + f"m = nn.Linear(3, 2, dtype=torch.{dt})\nx = leaf((4, 3), {dt!r}, 'normal', {g.next_seed()})\n"
        d = {"weight": g.leaf((2, 3), dt, "normal", "c"), "bias": g.leaf((2,), dt, "normal", "c")}
    elif mod in ("seq", "tied"):
        src = g.head() + (f"m = nn.Sequential(nn.Linear(3, 3, dtype=torch.{dt}), nn.Tanh(), nn.Linear(3, 3, dtype=torch.{dt}))\n"
                          f"x = leaf((2, 3), {dt!r}, 'normal', {g.next_seed()})\n")
        if mod == "tied":
            src += "m[2].weight = m[0].weight\n"
        d = {"0.weight": g.leaf((3, 3), dt, "normal", g.pick("c", "t")), "2.bias": g.leaf((3,), dt, "normal", "c"),
             "0.bias": g.leaf((3,), dt, "normal", "c")}
    else:
        src = g.head() + (f"m = nn.BatchNorm1d(3, dtype=torch.{dt})\nx = leaf((4, 3), {dt!r}, 'normal', {g.next_seed()})\n")
        if g.chance(0.3):
            src += "m.eval()\n"
        d = {"weight": g.leaf((3,), dt, "normal", "c"), "running_mean": g.leaf((3,), dt, "normal", "c"),
             "running_var": g.leaf((3,), dt, "normal", "c") + ".abs()"}
    keys = [k for k in d if g.chance(0.7)]
    extra = g.chance(0.12)
    src += "d = {" + ", ".join(f"{k!r}: {d[k]}.requires_grad_()" if "running" not in k else f"{k!r}: {d[k]}"
                               for k in keys) + "}\n"
    if extra:
        src += "d['surplus'] = torch.ones(1)\n"
    src += "before = [t.clone() for t in m.state_dict().values()]\nkept = {k: v.clone() for k, v in d.items()}\n"
    fn = g.pick("torch.func.functional_call", "torch.func.functional_call", "stateless.functional_call")
    opts = ""
    if g.chance(0.3):
        opts += f", strict={g.pick('True', 'False')}"
    if mod == "tied" and g.chance(0.5):
        opts += f", tie_weights={g.pick('True', 'False')}"
    dicts = "d"
    if fn.startswith("torch.func") and g.chance(0.2):
        dicts = "(d, {})"
    args = g.pick("(x,)", "x", "(x,)")
    if g.chance(0.15):
        src += f"y = {fn}(m, {dicts}, (), {{'input': x}}{opts})\n"
    else:
        src += f"y = {fn}(m, {dicts}, {args}{opts})\n"
    src += "wrt = [v for v in d.values() if v.requires_grad]\n"
    src += "gr = attempt(lambda: torch.autograd.grad(y.sum(), wrt, allow_unused=True) if wrt else ())\n"
    return src + ("out = [y, [a.equal(b) for a, b in zip(before, m.state_dict().values())], "
                  "list(m.state_dict().items()), [[k, v, v.equal(kept[k])] for k, v in d.items()], gr]\n")


def skip_init_program(g):
    """skip_init of a module class: its parameters' shapes, strides, dtypes
    and flags (not their values, left unset); classes it refuses."""
    dt = g.pick("float32", "float64", "float16", "bfloat16")
    what = g.pick(f"nn.Linear, 3, 4, dtype=torch.{dt}", f"nn.Linear, 2, 5, bias=False, dtype=torch.{dt}",
                  f"nn.Conv2d, 2, 3, 2, dtype=torch.{dt}", f"nn.LSTM, 2, 3, dtype=torch.{dt}",
                  "nn.ReLU", "nn.Flatten", "torch.Tensor, 3", "nn.Linear, 3, 4, device='meta'")
    return g.head(exact=True) + (f"m = U.skip_init({what})\n"
                                 "out = [type(m).__name__, [[k, tuple(p.shape), p.stride(), str(p.dtype), "
                                 "str(p.device), p.requires_grad, type(p).__name__] for k, p in m.named_parameters()]]\n")


GENERATORS = [(clip_program, 2), (vector_program, 4), (pad_program, 2), (recurrent_program, 4),
              (parametrize_program, 5), (prune_program, 6), (norm_program, 3), (fusion_program, 4),
              (functional_call_program, 5), (skip_init_program, 1)]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
