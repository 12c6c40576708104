"""A seeded generator of short training runs over torch.nn modules and
torch.optim optimizers, and the runner both sides execute them with.

Every program is standalone source text that defines what the RUNNER's
`train` needs: `build()` makes the model (a Net over a ModuleDict of
modules), `forward(m, x, step)` its (rows, classes) output, X and Y the
input and the target (from a seeded Python generator, the same on both
sides whatever the torch build), `loss_fn`, the optimizer's and the lr
scheduler's makers, the step count, gradient clipping, zero_grad's
set_to_none, the parameters frozen with requires_grad_(False), the mode
(train, eval, or each by turns), the parameter dtype and the step after
which the optimizer (and scheduler) are rebuilt from their state dicts. The runner
fills every parameter from a formula of the program's seed (our random
streams need not be upstream's), trains, and reports each step's loss (and
the clipped total norm), every parameter, its gradient and buffer, the
optimizer's state tensors and learning rates, the state dict's keys, shapes
and dtypes, and the output of a fresh model loaded from that state dict:
each tensor as [dtype, shape, strides, values], or the exception's type and
first message line."""

import math

from program_draws import CHILD_SIDE, Draws, draw_programs

RUNNER = r'''
import json, math, random, warnings
warnings.simplefilter("ignore")
import torch
import torch.nn as nn
import torch.nn.functional as F
torch.backends.mha.set_fastpath_enabled(False)
# Tiny operands: a pool of threads only waits on itself here (upstream's
# kernels split no work this small, so its values do not change).
torch.set_num_threads(1)
''' + CHILD_SIDE + r'''


class Net(nn.Module):
    def __init__(self, **parts):
        super().__init__()
        self.m = nn.ModuleDict(parts)


def residual(blocks, act, x):
    """x through each block of a ModuleList, each adding its activation to its input."""
    for b in blocks:
        x = act(b(x)) + x
    return x


def data(shape, seed, kind="normal", dtype="float32"):
    """Values of `kind` from a seeded generator: normal, edge (a few large,
    tiny and zero values among normal ones), nonfinite (a few NaN and
    infinities), unit (in [0, 1]), or intN
    (integers below N, as int64)."""
    rng = random.Random(seed)
    n = math.prod(shape)
    if kind.startswith("int"):
        return torch.tensor([rng.randrange(int(kind[3:])) for _ in range(n)], dtype=torch.int64).reshape(shape)
    if kind == "normal":
        vals = [rng.gauss(0.0, 1.0) for _ in range(n)]
    elif kind == "edge":
        vals = [rng.choice([0.0, -0.0, 30.0, -30.0, 1e-30, 3.0]) if rng.random() < 0.2 else rng.gauss(0.0, 1.0)
                for _ in range(n)]
    elif kind == "nonfinite":
        vals = [rng.choice([math.nan, math.inf, -math.inf]) if rng.random() < 0.1 else rng.gauss(0.0, 1.0)
                for _ in range(n)]
    elif kind == "unit":
        vals = [rng.random() for _ in range(n)]
    else:
        raise ValueError(kind)
    # Through float32: the two libraries round a float64 to float16 otherwise.
    return torch.tensor(vals, dtype=torch.float64).to(torch.float32).to(getattr(torch, dtype)).reshape(shape)


def init(model, seed):
    """Every parameter from a formula of the seed, scaled by its fan-in."""
    with torch.no_grad():
        for k, (name, p) in enumerate(model.named_parameters()):
            n = p.numel()
            fan = n // p.shape[0] if p.dim() > 1 and p.shape[0] else max(n, 1)
            s = 1.0 / math.sqrt(max(fan, 1))
            vals = [s * math.sin(seed * 0.618 + 1.7 * k + 0.91 * i) for i in range(n)]
            p.copy_(torch.tensor(vals, dtype=torch.float64).to(torch.float32).reshape(p.shape))


describe = nested


def train(ns):
    g = ns.get
    dt = getattr(torch, g("DTYPE", "float32"))
    model = ns["build"]()
    init(model, ns["SEED"])
    model.to(dt)
    for name in g("FREEZE", ()):
        model.get_parameter(name).requires_grad_(False)
    model.train(g("MODE", "train") != "eval")
    X, Y = ns["X"], ns["Y"]
    X = X.to(dt) if X.is_floating_point() else X
    Y = Y.to(dt) if Y.is_floating_point() else Y
    opt = ns["OPT"](list(model.parameters()))
    sched = ns["SCHED"](opt) if g("SCHED") else None
    losses = []
    for step in range(ns["STEPS"]):
        if g("MODE") == "switch":
            model.train(step % 2 == 0)
        opt.zero_grad(set_to_none=g("SET_TO_NONE", True))
        loss = ns["loss_fn"](ns["forward"](model.m, X, step), Y)
        loss.backward()
        losses.append(loss)
        clip = g("CLIP")
        if clip:
            losses.append(clip(model.parameters()))
        opt.step()
        if sched is not None:
            sched.step()
        if step == g("RELOAD_AT"):
            state = opt.state_dict()
            opt = ns["OPT"](list(model.parameters()))
            opt.load_state_dict(state)
            if sched is not None:
                s = sched.state_dict()
                sched = ns["SCHED"](opt)
                sched.load_state_dict(s)
    report = {
        "losses": describe(losses),
        "params": [[n, describe(p), describe(p.grad)] for n, p in model.named_parameters()],
        "buffers": [[n, describe(b)] for n, b in model.named_buffers()],
        "state": describe(opt.state_dict()["state"]),
        "lrs": [grp["lr"] for grp in opt.param_groups],
        "keys": [[k, list(v.shape), str(v.dtype)] for k, v in model.state_dict().items()],
    }
    fresh = ns["build"]().to(dt)
    fresh.load_state_dict(model.state_dict())
    fresh.eval()
    with torch.no_grad():
        report["reloaded"] = describe(ns["forward"](fresh.m, X, 0))
    return report


def run(program):
    ns = {"torch": torch, "nn": nn, "F": F, "Net": Net, "data": data, "math": math, "residual": residual}
    try:
        exec(program, ns)
        return train(ns)
    except Exception as e:
        return refusal(e, 200)

print(json.dumps([run(p) for p in PROGRAMS]))
'''

# The activations this system's tables serve with a derivative, and others
# (refused by name or without a derivative rule), drawn rarely.
ACTIVATIONS = ["nn.ReLU()", "nn.Tanh()", "nn.GELU()", "nn.SiLU()", "nn.Sigmoid()", "nn.Tanhshrink()", "nn.Identity()",
               "nn.Softmax(1)", "nn.LogSoftmax(1)"]
OTHER_ACTIVATIONS = ["nn.GELU('tanh')", "nn.LeakyReLU(0.1)", "nn.ELU()", "nn.Softplus()", "nn.Mish()", "nn.Hardswish()",
                     "nn.Hardtanh()", "nn.PReLU()", "nn.ReLU6()", "nn.SELU()", "nn.CELU(0.5)", "nn.Softsign()",
                     "nn.LogSigmoid()", "nn.Hardsigmoid()"]
# How often a program draws what this system refuses (by name, or for want of
# a derivative rule) where it has a choice.
RARE = 0.06


class Gen(Draws):
    """Draws the pieces of one program."""

    def act(self, width=3):
        """An activation over `width` features (a softmax over fewer than
        three is constant or nearly so: no gradient to compare but noise)."""
        served = ACTIVATIONS if width >= 3 else ACTIVATIONS[:-2]
        return self.pick(*(OTHER_ACTIVATIONS if self.chance(RARE) else served))

    def bias(self):
        return self.chance(0.75)

    def norm1d(self, c):
        """A normalisation of (N, c) rows, or None. (A layer norm over two
        features is the sign of their difference.)"""
        r = self.rng.random()
        if r < 0.3:
            mom = self.pick(0.1, 0.3, None)
            return (f"nn.BatchNorm1d({c}, momentum={mom}, affine={self.chance(0.8)}, "
                    f"track_running_stats={self.chance(0.8)})")
        if r < 0.5 and c >= 3:
            return f"nn.LayerNorm({c}, elementwise_affine={self.chance(0.8)}, bias={self.chance(0.7)})"
        return None


def gen_mlp(g):
    i, h, c = g.pick(1, 3, 4, 5), g.pick(2, 4, 6, 8), g.pick(1, 2, 3, 4)
    n = g.pick(1, 2, 3, 4, 6, 8)
    norm = g.norm1d(h)
    batch_norm = bool(norm) and norm.startswith("nn.BatchNorm")
    # A batch norm in train mode takes out the bias before it (its gradient
    # is rounding noise, which the adaptive optimizers scale up to a step),
    # and normalises two rows to plus and minus one.
    # A batch norm after one input feature sees each feature as the input
    # times its weight: the weight's size is normalised away.
    i = 3 if batch_norm and i == 1 else i
    layers = [f"nn.Linear({i}, {h}, bias={g.bias() and not batch_norm})"]
    if norm:
        layers.append(norm)
        n = 3 if batch_norm and n == 2 else n
    layers.append(g.act(h))
    if g.chance(0.3):
        layers.append(f"nn.Dropout({g.pick(0.0, 0.5)})")
    if g.chance(0.3):
        layers += [f"nn.Linear({h}, {h}, bias={g.bias()})", g.act(h)]
    layers.append(f"nn.Linear({h}, {c}, bias={g.bias()})")
    parts = [f"net=nn.Sequential({', '.join(layers)})"]
    out = "m['net'](x)"
    if g.chance(0.25):
        # A head used every other step: no gradient in the others.
        parts.append(f"aux=nn.Linear({i}, {c}, bias={g.bias()})")
        out = f"({out} + m['aux'](x) if step % 2 == 0 else {out})"
    frozen = ["m.net.0.weight"] if g.chance(0.15) else []
    return dict(parts=parts, forward=out, x=((n, i), "nonfinite" if g.chance(0.05) else g.pick("normal", "normal", "normal", "edge")), rows=n, classes=c,
                freeze=frozen, dropout="Dropout(0.5" in " ".join(layers))


def gen_modulelist(g):
    d, k, c = g.pick(2, 3, 4), g.pick(1, 2, 3), g.pick(2, 3)
    n = g.pick(2, 3, 5)
    blocks = ", ".join(f"nn.Linear({d}, {d}, bias={g.bias()})" for _ in range(k))
    return dict(parts=[f"blocks=nn.ModuleList([{blocks}])", f"act={g.act(d)}", f"head=nn.Linear({d}, {c})"],
                forward="m['head'](residual(m['blocks'], m['act'], x))",
                x=((n, d), "normal"), rows=n, classes=c, freeze=[], dropout=False)


def conv_out(n, k, s, p, d):
    return (n + 2 * p - d * (k - 1) - 1) // s + 1


def gen_conv(g):
    nd = g.pick(1, 2)
    groups = g.pick(1, 1, 2)
    cin, cout = groups * g.pick(1, 2), groups * g.pick(1, 2, 3)
    size = [g.pick(3, 4, 5, 6) for _ in range(nd)]
    n = g.pick(1, 2, 3, 4)
    k, s, d = g.pick(1, 2, 3), g.pick(1, 1, 2), g.pick(1, 1, 2)
    mode = "circular" if g.chance(RARE) else g.pick("zeros", "zeros", "reflect", "replicate")
    r = g.rng.random()
    if r < 0.25:
        pad, s, out = "'same'", 1, list(size)
    else:
        p = 0 if r < 0.35 else g.pick(0, 1, 2) if mode != "reflect" else g.pick(0, 1)
        pad = "'valid'" if r < 0.35 else str(p)
        out = [conv_out(m, k, s, p, d) for m in size]
    layers = [f"nn.Conv{nd}d({cin}, {cout}, {k}, stride={s}, padding={pad}, dilation={d}, groups={groups}, "
              f"bias=BIAS, padding_mode={mode!r})"]
    ch = cout
    if g.chance(RARE * 2):
        # No derivative rule for a transposed convolution yet.
        op = g.pick(0, 1) if g.chance(0.5) else 0
        st, kt = g.pick(1, 2) if op == 0 else 2, g.pick(1, 2, 3)
        pt = g.pick(0, 1) if op == 0 else 0
        ch2 = g.pick(1, 2, 3)
        layers[-1] = layers[-1].replace("BIAS", str(g.bias()))
        layers.append(f"nn.ConvTranspose{nd}d({ch}, {ch2}, {kt}, stride={st}, padding={pt}, output_padding={op}, "
                      f"bias=BIAS)")
        ch, out = ch2, [(m - 1) * st - 2 * pt + kt + op for m in out]
    positions = math.prod(max(m, 0) for m in out)
    # A norm after a convolution of one weight per channel normalises that
    # weight's size away.
    r = g.rng.random() if cin // groups * k > 1 or len(layers) > 1 else 1.0
    # A norm over two values is plus and minus one, and a batch norm in train
    # mode takes out the bias before it: their gradients are rounding noise,
    # which the adaptive optimizers scale up to a step.
    bias = str(g.bias())
    if r < 0.35 and n * positions != 2:
        layers.append(f"nn.BatchNorm{nd}d({ch}, momentum={g.pick(0.1, None)}, affine={g.chance(0.8)}, "
                      f"track_running_stats={g.chance(0.8)})")
        bias = "False"
    elif r < 0.55 and ch % 2 == 0 and ch // 2 * positions > 2:
        groups = g.pick(1, 2)
        layers.append(f"nn.GroupNorm({groups}, {ch}, affine={g.chance(0.8)})")
        bias = "False" if groups == ch else bias
    layers[-1 if "Norm" not in layers[-1] else -2] = layers[-1 if "Norm" not in layers[-1] else -2].replace("BIAS", bias)
    layers.append(g.act(ch))
    c = g.pick(2, 3, 4)
    if g.chance(RARE):
        layers.append(f"nn.AdaptiveMaxPool{nd}d(1)")
        out = [1]
    elif nd == 2 and g.chance(0.3):
        layers.append(f"nn.AdaptiveAvgPool{nd}d(1)")
        out = [1]
    layers += ["nn.Flatten()", f"nn.Linear({ch * math.prod(max(m, 1) for m in out)}, {c})"]
    x_shape = (n, cin) + tuple(size)
    forward = "m['net'](x)"
    if g.chance(0.2):
        # Rows arrive flat and are unflattened into channels and positions.
        layers.insert(0, f"nn.Unflatten(1, {x_shape[1:]!r})")
        x_shape = (n, cin * math.prod(size))
    return dict(parts=[f"net=nn.Sequential({', '.join(layers)})"], forward=forward, x=(x_shape, "normal"), rows=n,
                classes=c, freeze=[], dropout=False)


def gen_embedding(g):
    v, d, c, s = g.pick(5, 7, 10), g.pick(2, 3, 4), g.pick(2, 3), g.pick(1, 2, 4)
    args = [str(v), str(d)]
    if g.chance(0.4):
        args.append(f"padding_idx={g.pick(0, 2, -1)}")
    if g.chance(RARE * 2):
        args.append(f"max_norm={g.pick(0.5, 1.0)}")
        if g.chance(0.5):
            args.append(f"norm_type={g.pick(1.0, 3.0)}")
    if g.chance(RARE):
        args.append("scale_grad_by_freq=True")
    parts = [f"emb=nn.Embedding({', '.join(args)})", f"head=nn.Linear({d}, {c}, bias={g.bias()})"]
    h = "m['emb'](x)"
    if d >= 3 and g.chance(0.5):
        parts.append(f"norm=nn.LayerNorm({d}, elementwise_affine={g.chance(0.8)})")
        h = f"m['norm']({h})"
    n = g.pick(1, 2, 3)
    return dict(parts=parts, forward=f"m['head']({h}.mean(1))", x=((n, s), f"int{v}"), rows=n, classes=c, freeze=[],
                dropout=False)


def mask_code(g, s, b, batch_first):
    """An attention mask over s positions and a key padding mask for b rows (or None)."""
    am = "float" if g.chance(RARE * 2) else g.pick(None, "bool")
    attn = None
    if am == "bool":
        attn = f"torch.ones({s}, {s}, dtype=torch.bool).triu(1)"
    elif am == "float":
        attn = f"torch.zeros({s}, {s}, dtype=h.dtype).masked_fill(torch.ones({s}, {s}, dtype=torch.bool).triu(1), float('-inf'))"
    kpm = None
    if s > 2 and g.chance(0.3):
        # The first key is kept in every row: no row is wholly masked.
        kpm = f"(torch.arange({s}) >= {s} - 1).expand({b}, {s}).clone()"
    return attn, kpm


def gen_attention(g):
    heads = g.pick(1, 2)
    # Three or more features per layer norm, two or more keys per query (one
    # key's weight is one: the query's and key's gradients are noise).
    e = heads * g.pick(3, 4)
    b, s, c = g.pick(1, 2, 3), g.pick(2, 3, 4), g.pick(2, 3)
    bf = g.chance(0.5)
    attn, kpm = mask_code(g, s, b, bf)
    if g.chance(0.6):
        extra = ""
        if g.chance(RARE):
            extra += ", add_bias_kv=True"
        if g.chance(0.2):
            extra += ", add_zero_attn=True"
        part = f"att=nn.MultiheadAttention({e}, {heads}, bias={g.bias()}, batch_first={bf}{extra})"
        nw = g.chance(0.5)
        avg = g.chance(0.5)
        call = (f"m['att'](h, h, h, attn_mask={attn}, key_padding_mask={kpm}, need_weights={nw}, "
                f"average_attn_weights={avg})")
        body = f"(lambda o: o[0] + (o[1].mean() if o[1] is not None else 0))({call})"
    else:
        act = g.pick("'relu'", "'gelu'")
        layer = (f"nn.TransformerEncoderLayer({e}, {heads}, dim_feedforward={g.pick(4, 8)}, dropout=0.0, "
                 f"activation={act}, batch_first={bf}, norm_first={g.chance(0.5)}, bias={g.bias()})")
        if g.chance(0.3):
            part = f"att=nn.TransformerEncoder({layer}, num_layers=2, enable_nested_tensor=False)"
        else:
            part = f"att={layer}"
        key = "mask" if "Encoder(" in part else "src_mask"
        body = f"m['att'](h, {key}={attn}, src_key_padding_mask={kpm})"
    x_shape = (b, s, e) if bf else (s, b, e)
    parts = [part, f"head=nn.Linear({e}, {c})"]
    forward = f"(lambda h: m['head']({body}).reshape(-1, {c}))(x)"
    # The key projection's bias adds one number to every score of a query,
    # which the softmax takes out: its gradient is rounding noise, which the
    # adaptive optimizers scale up to a step. A model with that bias trains
    # with plain steps.
    plain = "bias=True" in part or ("Transformer" in part and "bias=False" not in part)
    return dict(parts=parts, forward=forward, x=(x_shape, "normal"), rows=b * s, classes=c, freeze=[], dropout=False,
                plain=plain)


def gen_recurrent(g):
    kind = g.pick("RNN", "GRU", "LSTM")
    i, h, c = g.pick(1, 2, 3), g.pick(2, 3, 4), g.pick(2, 3)
    b, s = g.pick(1, 2, 3), g.pick(1, 2, 4)
    bf, bi = g.chance(0.5), g.chance(0.3)
    layers = g.pick(1, 1, 2)
    extra = f", nonlinearity={g.pick('tanh', 'relu')!r}" if kind == "RNN" else ""
    if kind == "LSTM" and g.chance(0.2):
        extra += ", proj_size=1"
        out = (1) * (2 if bi else 1)
    else:
        out = h * (2 if bi else 1)
    part = (f"rnn=nn.{kind}({i}, {h}, num_layers={layers}, bias={g.bias()}, batch_first={bf}, "
            f"bidirectional={bi}{extra})")
    last = "o[:, -1]" if bf else "o[-1]"
    return dict(parts=[part, f"head=nn.Linear({out}, {c})"],
                forward=f"(lambda o: m['head']({last}))(m['rnn'](x)[0])",
                x=((b, s, i) if bf else (s, b, i), "normal"), rows=b, classes=c, freeze=[], dropout=False)


# The recurrent modules are refused by name or want a derivative rule yet: drawn rarely.
MODELS = [(gen_mlp, 20), (gen_modulelist, 4), (gen_conv, 16), (gen_embedding, 8), (gen_attention, 12),
          (gen_recurrent, 1)]


def loss(g, n, c):
    """The loss text and the target's (shape, kind)."""
    r = g.rng.random()
    if r < 0.35 and c > 1:
        extra = ""
        if g.chance(0.3):
            extra += f", label_smoothing={g.pick(0.1, 0.3)}"
        if g.chance(0.2):
            extra += f", weight=torch.linspace(0.5, 1.5, {c}, dtype=out.dtype)"
        if g.chance(0.2):
            extra += ", ignore_index=0"
        if g.chance(0.2):
            extra += f", reduction={g.pick('sum', 'mean')!r}"
        return f"F.cross_entropy(out, y{extra}){' / ' + str(n) if 'sum' in extra else ''}", ((n,), f"int{c}")
    if r < 0.45 and c > 1:
        return "F.nll_loss(F.log_softmax(out, 1), y)", ((n,), f"int{c}")
    if g.chance(RARE * 2):
        # Refused by name.
        if g.chance(0.3):
            return f"F.binary_cross_entropy_with_logits(out, y)", ((n, c), "unit")
        return g.pick("F.l1_loss(out, y)", "F.smooth_l1_loss(out, y, beta=0.5)", "F.huber_loss(out, y, delta=0.7)",
                      "F.kl_div(F.log_softmax(out, 1), y.softmax(1), reduction='batchmean')"), ((n, c), "normal")
    if r < 0.55:
        return "F.gaussian_nll_loss(out, y, (y * 0.5).exp())", ((n, c), "normal")
    # A sum over the rows is scaled down: the larger steps it makes throw a
    # small model's training into divergence, where the roundings of the two
    # sides part.
    return g.pick("F.mse_loss(out, y)", f"nn.MSELoss(reduction='sum')(out, y) / {n * c}", "(out - y).pow(2).mean()",
                  f"F.mse_loss(out, y, reduction='sum') / {n * c}"), ((n, c), "normal")


# Each optimizer's learning rates and its options: (chance, name, values).
# SGD's momentum options depend on each other and are drawn apart.
OPTIONS = {
    "SGD": ((0.03, 0.01, 0.05), []),
    "Adam": ((0.01, 0.03, 0.001), [(0.4, "betas", ((0.8, 0.99), (0.9, 0.9), (0.0, 0.999))), (0.3, "eps", (1e-6, 1e-3)),
                                   # Refused by name (maximum's out= form).
                                   (0.15, "amsgrad", (True,)), (0.2, "capturable", (False,))]),
    "RMSprop": ((0.01, 0.001), [(0.4, "alpha", (0.9, 0.5)), (0.4, "momentum", (0.5, 0.9)), (0.4, "centered", (True,))]),
    "Adagrad": ((0.03, 0.01), [(0.4, "lr_decay", (0.1,)), (0.4, "initial_accumulator_value", (0.5,))]),
    "Adamax": ((0.01, 0.002), []),
    "NAdam": ((0.01, 0.002), [(0.3, "momentum_decay", (0.01,)), (0.3, "decoupled_weight_decay", (True,))]),
    "RAdam": ((0.01, 0.03), [(0.3, "decoupled_weight_decay", (True,))]),
    "Adadelta": ((1.0, 0.5), [(0.4, "rho", (0.5,))]),
    "Rprop": ((0.01, 0.03), [(0.3, "etas", ((0.3, 1.5),))]),
    "ASGD": ((0.01, 0.03), [(0.3, "t0", (1,))]),
}
OPTIONS["AdamW"] = OPTIONS["Adam"]


def optimizer(g, plain=False):
    """An optimizer's maker; with `plain`, one whose step is not scaled by
    the gradient's own size."""
    # Adamax and the foreach paths are refused by name: drawn rarely.
    if plain:
        k = g.pick("SGD", "SGD", "ASGD")
    else:
        k = "Adamax" if g.chance(RARE) else g.pick("SGD", "SGD", "Adam", "Adam", "AdamW", "AdamW", "RMSprop",
                                                   "Adagrad", "NAdam", "RAdam", "Adadelta", "Rprop", "ASGD")
    lrs, options = OPTIONS[k]
    a = [("lr", g.pick(*lrs))]
    if k == "SGD":
        mom = g.pick(0.0, 0.9, 0.5)
        if mom:
            a.append(("momentum", mom))
            if g.chance(0.4):
                a.append(("nesterov", True))
            elif g.chance(0.4):
                a.append(("dampening", g.pick(0.1, 0.5)))
    a += [(name, g.pick(*values)) for p, name, values in options if g.chance(p)]
    if k != "Rprop" and g.chance(0.35):
        a.append(("weight_decay", g.pick(0.01, 0.1)))
    if g.chance(0.2):
        a.append(("maximize", True))
    fe = True if g.chance(RARE) else g.pick(None, False)
    if fe is not None:
        a.append(("foreach", fe))
    args = ", ".join(f"{name}={v!r}" for name, v in a)
    if g.chance(0.2):
        # Two parameter groups, the second with a learning rate (and weight
        # decay) of its own.
        second = f"'lr': {g.pick(0.005, 0.02)}" + (f", 'weight_decay': {g.pick(0.0, 0.05)}" if g.chance(0.5) else "")
        return f"lambda p: torch.optim.{k}([{{'params': p[:1]}}, {{'params': p[1:], {second}}}], {args})"
    return f"lambda p: torch.optim.{k}(p, {args})"


def scheduler(g, steps):
    return g.pick(None, None, "lambda o: torch.optim.lr_scheduler.StepLR(o, 2, gamma=0.5)",
                  f"lambda o: torch.optim.lr_scheduler.CosineAnnealingLR(o, T_max={steps})",
                  "lambda o: torch.optim.lr_scheduler.LambdaLR(o, lambda e: 1.0 / (1 + e))")


def clipping(g):
    # Refused by name (their grouping of tensors by device and dtype): drawn rarely.
    if not g.chance(RARE):
        return None
    return g.pick(
                  f"lambda p: torch.nn.utils.clip_grad_norm_(p, {g.pick(0.1, 1.0)}, norm_type={g.pick(2.0, 1.0, 'inf')!r}, "
                  f"foreach={g.pick(None, True, False)})",
                  f"lambda p: torch.nn.utils.clip_grad_value_(p, {g.pick(0.05, 0.5)})")


def gen_program(g):
    model = g.pick(*[f for f, w in MODELS for _ in range(w)])(g)
    n, c = model["rows"], model["classes"]
    loss_text, (y_shape, y_kind) = loss(g, n, c)
    steps = g.pick(1, 2, 3, 4, 5)
    dtype = g.pick("float32", "float32", "float32", "float64")
    if model["forward"] == "m['net'](x)" and "Conv" not in model["parts"][0] and g.chance(0.15):
        dtype = "bfloat16"
    # Dropout draws from the random stream, ours its own: a model with a
    # dropping Dropout runs in eval mode.
    mode = "eval" if model["dropout"] or g.chance(0.15) else g.pick("train", "train", "train", "switch")
    x_shape, x_kind = model["x"]
    freeze = list(model["freeze"])
    lines = [
        f"SEED = {g.next_seed()}",
        f"def build():\n    return Net({', '.join(model['parts'])})",
        f"def forward(m, x, step):\n    return {model['forward']}",
        f"X = data({x_shape!r}, {g.next_seed()}, {x_kind!r})",
        f"Y = data({y_shape!r}, {g.next_seed()}, {y_kind!r})",
        f"def loss_fn(out, y):\n    return {loss_text}",
        f"OPT = {optimizer(g, model.get('plain', False))}",
        f"SCHED = {scheduler(g, steps)}",
        f"CLIP = {clipping(g)}",
        f"STEPS = {steps}",
        f"SET_TO_NONE = {g.chance(0.6)}",
        f"FREEZE = {freeze!r}",
        f"MODE = {mode!r}",
        f"DTYPE = {dtype!r}",
        f"RELOAD_AT = {g.pick(None, None, 0, 1)}",
    ]
    return "\n".join(lines) + "\n"


def programs(seed, count):
    return draw_programs(seed, count, [(gen_program, 1)], Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
