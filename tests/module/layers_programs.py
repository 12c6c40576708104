"""A seeded generator of small programs that use torch.nn's layers with
options and state as a user would: LSTM and LSTMCell, MultiheadAttention,
the transformer layers and encoder, the normalisation modules and Upsample;
and the runner both sides execute them with.

A program builds its module under torch.manual_seed (both sides draw the same
parameters), sets its mode, makes inputs with spatial_programs' `leaf` and
binds the forward result to `out`. The runner then takes the gradient of
every floating result that has one, through cotangents drawn like the
inputs, for the input leaves and the module's parameters, and
reports the result, the gradients, and the module's parameters and buffers
after the step (running statistics included)."""

from program_draws import Draws, draw_programs
from spatial_programs import RUNNER as SPATIAL_RUNNER

# The spatial runner's helpers (draw, leaf, describe and the shared ones) without its last line.
HELPERS = SPATIAL_RUNNER[:SPATIAL_RUNNER.rindex("\nprint(")]

# The helpers, torch.nn, and `execute`: a program's run up to its result,
# shared by the module-building runners (this one and the convolutions').
MODULE_HELPERS = HELPERS + r'''
nn = torch.nn

def execute(program):
    """Runs a program: its namespace, result and the result's description,
    or None, None and the refusal."""
    LEAVES.clear()
    ns = {"torch": torch, "F": F, "nn": nn, "leaf": leaf}
    try:
        exec(program, ns)
        out = ns["out"]
        return ns, out, describe(out)
    except Exception as e:
        return None, None, refusal(e)
'''

RUNNER = MODULE_HELPERS + r'''

def tensors(r):
    if isinstance(r, torch.Tensor):
        return [r]
    if isinstance(r, (tuple, list)):
        return [t for x in r for t in tensors(x)]
    return []

def run(program):
    ns, out, head = execute(program)
    if ns is None:
        return [head, [], []]
    m = ns.get("m")
    params = [p for p in m.parameters() if p.requires_grad] if m is not None else []
    outs = [t for t in tensors(out) if t.requires_grad]
    grads = []
    if outs and (LEAVES or params):
        try:
            # One root: the sum of each result's inner product with its cotangent.
            root = sum((t * leaf(t.shape, str(t.dtype).split(".")[1], "normal", 99 + i)).sum()
                       for i, t in enumerate(outs))
            grads = gradients(root, LEAVES + params, None, describe)
        except Exception as e:
            grads = [refusal(e)]
    state = [describe(t) for t in (list(m.parameters()) + list(m.buffers()) if m is not None else [])]
    return [head, grads, state]

print(json.dumps([run(p) for p in PROGRAMS]))
'''

FLOATS = ["float32", "float32", "float64", "float64", "float16", "bfloat16"]


class Gen(Draws):
    """Draws the pieces of one program."""

    def leaf(self, shape, dtype, kind="normal", grad=True, layout=None):
        if layout is None:
            layout = "c"
            if 0 not in shape and len(shape) >= 2 and self.chance(0.2):
                layout = self.pick("t", "s")
        return f"leaf({tuple(shape)!r}, {dtype!r}, {kind!r}, {self.next_seed()}, {layout!r}, {grad})"

    def bool_mask(self, shape):
        return f"({self.leaf(shape, 'float32', 'ties', False, 'c')} > 0)"

    def head(self, build, dtype, train):
        """The lines that build module `m` in `dtype` and mode."""
        return [f"torch.manual_seed({self.next_seed() % 1000})", f"m = {build}.to(torch.{dtype})",
                f"m.train({train})"]

    def perturb(self, dtype):
        """Parameters drawn anew (norms start from ones and zeros)."""
        return (f"with torch.no_grad():\n    for p in m.parameters(): "
                f"p.copy_(leaf(p.shape, {dtype!r}, 'normal', {self.next_seed()}))")


def gen_lstm(g):
    dt = g.pick("float32", "float64")
    I, H, L = g.pick(1, 2, 3), g.pick(1, 2, 3, 4), g.pick(1, 1, 2, 3)
    bi, bf = g.chance(0.4), g.chance(0.4)
    P = g.pick(0, 0, 0, 1, 2) if H > 2 else 0
    train = g.chance(0.6)
    opts = [f"num_layers={L}", f"bidirectional={bi}", f"batch_first={bf}"]
    if P:
        opts.append(f"proj_size={P}")
    if g.chance(0.25):
        opts.append("bias=False")
    if not train and L > 1 and g.chance(0.4):
        opts.append("dropout=0.3")
    T, N = g.pick(1, 2, 3, 4), g.pick(0 if g.chance(0.06) else 1, 1, 2, 3)
    unbatched = g.chance(0.2)
    shape = (T, I) if unbatched else ((N, T, I) if bf else (T, N, I))
    lines = g.head(f"nn.LSTM({I}, {H}, {', '.join(opts)})", dt, train)
    lines.append(f"x = {g.leaf(shape, dt, g.pick('normal', 'normal', 'edge'))}")
    D = 2 if bi else 1
    if not unbatched and N > 0 and g.chance(0.08):
        lengths = sorted((g.rng.randint(1, T) for _ in range(N)), reverse=g.chance(0.7))
        lines.append(f"x = nn.utils.rnn.pack_padded_sequence(x, {lengths!r}, batch_first={bf}, "
                     f"enforce_sorted={g.chance(0.5)})")
    call = "m(x)"
    if g.chance(0.5):
        hshape = (D * L, P or H) if unbatched else (D * L, N, P or H)
        cshape = (D * L, H) if unbatched else (D * L, N, H)
        if g.chance(0.12):
            which = g.pick("h", "c")
            bad = list(hshape if which == "h" else cshape)
            bad[g.rng.randrange(len(bad))] += 1
            hshape, cshape = (tuple(bad), cshape) if which == "h" else (hshape, tuple(bad))
        call = f"m(x, ({g.leaf(hshape, dt)}, {g.leaf(cshape, dt)}))"
    lines.append(f"out = {call}")
    return "\n".join(lines)


def gen_lstm_cell(g):
    dt = g.pick("float32", "float64")
    I, H = g.pick(1, 2, 3), g.pick(1, 2, 4)
    lines = g.head(f"nn.LSTMCell({I}, {H}, bias={g.chance(0.8)})", dt, g.chance(0.5))
    N = g.pick(0 if g.chance(0.1) else 1, 1, 2, 3)
    unbatched = g.chance(0.2)
    lines.append(f"x = {g.leaf((I,) if unbatched else (N, I), dt, g.pick('normal', 'edge'))}")
    if g.chance(0.5):
        hs = (H,) if unbatched else (N, H)
        if g.chance(0.1):
            hs = (H + 1,) if unbatched else (N + 1, H)
        lines.append(f"out = m(x, ({g.leaf(hs, dt)}, {g.leaf(hs, dt)}))")
    else:
        lines.append("out = m(x)")
    return "\n".join(lines)


def gen_refused_recurrent(g):
    """Recurrent modules beyond LSTM (count apart where refused by name)."""
    build = g.pick("nn.GRU(2, 3)", "nn.RNN(2, 3)", "nn.RNN(2, 3, nonlinearity='relu')", "nn.GRUCell(2, 3)",
                   "nn.RNNCell(2, 3)")
    shape = (3, 2) if "Cell" in build else (2, 3, 2)
    return "\n".join(g.head(build, "float32", True) + [f"out = m({g.leaf(shape, 'float32')})"])


def attention_masks(g, N, heads, Lq, S, dt):
    """Keyword text for a key padding mask and an attention mask."""
    kw = []
    if g.chance(0.35):
        kw.append(f"key_padding_mask={g.bool_mask((N, S)) if g.chance(0.6) else g.leaf((N, S), dt, 'normal', False)}")
    if g.chance(0.4):
        shape = (Lq, S) if g.chance(0.7) else (N * heads, Lq, S)
        if g.chance(0.05):
            shape = (Lq + 1, S)
        kw.append(f"attn_mask={g.bool_mask(shape) if g.chance(0.5) else g.leaf(shape, dt, 'normal', False)}")
    return kw


def gen_mha(g):
    dt = g.pick("float32", "float32", "float64")
    heads = g.pick(1, 2)
    E = heads * g.pick(1, 2, 3)
    kd, vd = (g.pick(E, 1, 3), g.pick(E, 2)) if g.chance(0.25) else (E, E)
    train = g.chance(0.5)
    opts = [f"batch_first={g.chance(0.4)}"]
    bf = "True" in opts[0]
    if kd != E or vd != E:
        opts += [f"kdim={kd}", f"vdim={vd}"]
    if g.chance(0.2):
        opts.append("bias=False")
    if g.chance(0.2):
        opts.append("add_bias_kv=True")
    if g.chance(0.2):
        opts.append("add_zero_attn=True")
    if not train and g.chance(0.3):
        opts.append("dropout=0.2")
    lines = g.head(f"nn.MultiheadAttention({E}, {heads}, {', '.join(opts)})", dt, train)
    N, Lq = g.pick(1, 2, 3), g.pick(1, 2, 3)
    S = Lq if g.chance(0.5) else g.pick(1, 2, 4)
    unbatched = g.chance(0.15)

    def shape(n, d):
        return (n, d) if unbatched else ((N, n, d) if bf else (n, N, d))
    self_attention = kd == vd == E and S == Lq and g.chance(0.5)
    lines.append(f"q = {g.leaf(shape(Lq, E), dt, g.pick('normal', 'normal', 'edge'))}")
    if self_attention:
        lines.append("k = v = q")
    else:
        lines.append(f"k = {g.leaf(shape(S, kd), dt)}")
        lines.append(f"v = {g.leaf(shape(S, vd), dt)}")
    kw = [] if unbatched else attention_masks(g, N, heads, Lq, S, dt)
    if g.chance(0.3):
        kw.append(f"need_weights={g.chance(0.3)}")
    if g.chance(0.3):
        kw.append(f"average_attn_weights={g.chance(0.5)}")
    if g.chance(0.1) and any(a.startswith("attn_mask") for a in kw):
        kw.append("is_causal=True")
    call = f"m(q, k, v{''.join(', ' + a for a in kw)})"
    if not train and g.chance(0.3):
        lines.append(f"with torch.no_grad():\n    out = {call}")
    else:
        lines.append(f"out = {call}")
    return "\n".join(lines)


def gen_transformer(g):
    dt = g.pick("float32", "float32", "float64")
    heads, d = g.pick(1, 2), 4
    train = g.chance(0.5)
    bf = g.chance(0.5)
    act = g.pick("'relu'", "'gelu'", "F.gelu", "torch.tanh")
    opts = [f"dim_feedforward={g.pick(3, 8)}", f"dropout={0.0 if train else g.pick(0.0, 0.1)}",
            f"activation={act}", f"batch_first={bf}", f"norm_first={g.chance(0.4)}"]
    if g.chance(0.15):
        opts.append("bias=False")
    kind = g.pick("enc", "enc", "dec", "stack")
    N, T, S = g.pick(1, 2), g.pick(1, 2, 3), g.pick(1, 3)
    layer = f"nn.Transformer{'Decoder' if kind == 'dec' else 'Encoder'}Layer({d}, {heads}, {', '.join(opts)})"
    if kind == "stack":
        norm = "nn.LayerNorm(4)" if g.chance(0.4) else "None"
        layer = f"nn.TransformerEncoder({layer}, {g.pick(1, 2)}, norm={norm}, enable_nested_tensor=False)"
    lines = g.head(layer, dt, train)
    lines.append(f"x = {g.leaf((N, T, d) if bf else (T, N, d), dt)}")
    kw = []
    if g.chance(0.35):
        kw.append(f"{dict(dec='tgt_mask', enc='src_mask', stack='mask')[kind]}="
                  f"{g.bool_mask((T, T)) if g.chance(0.5) else g.leaf((T, T), dt, 'normal', False)}")
    if g.chance(0.3):
        kw.append(f"{'tgt' if kind == 'dec' else 'src'}_key_padding_mask={g.bool_mask((N, T))}")
    if kind == "dec":
        lines.append(f"mem = {g.leaf((N, S, d) if bf else (S, N, d), dt)}")
        if g.chance(0.3):
            kw.append(f"memory_key_padding_mask={g.bool_mask((N, S))}")
        call = f"m(x, mem{''.join(', ' + a for a in kw)})"
    else:
        call = f"m(x{''.join(', ' + a for a in kw)})"
    if not train and g.chance(0.3):
        lines.append(f"with torch.no_grad():\n    out = {call}")
    else:
        lines.append(f"out = {call}")
    return "\n".join(lines)


def gen_norm(g):
    dt = g.pick(*FLOATS)
    train = g.chance(0.6)
    kind = g.pick("layer", "rms", "group", "batch", "batch", "lrn")
    N = g.pick(1, 2, 3, 0 if g.chance(0.1) else 2)
    C = g.pick(1, 2, 4, 6)
    sp = tuple(g.pick(1, 2, 3) for _ in range(g.pick(0, 1, 2)))
    layout = None
    if kind == "layer" or kind == "rms":
        # Rows of three or more values: a row of one or two normalises to
        # rounding noise (or to exactly one), which each side rounds its own way.
        shape = (N, C) + sp + (g.pick(3, 4),)
        k = g.pick(1, 2, 3)
        ns = shape[-k:] if k <= len(shape) else shape
        if g.chance(0.05):
            ns = ns[:-1] + (ns[-1] + 1,)
        if kind == "layer":
            opts = [f"eps={g.pick(1e-5, 1e-2)}", f"elementwise_affine={g.chance(0.75)}", f"bias={g.chance(0.7)}"]
            build = f"nn.LayerNorm({list(ns)!r}, {', '.join(opts)})"
        else:
            build = f"nn.RMSNorm({list(ns)!r}, eps={g.pick(None, 1e-6)}, elementwise_affine={g.chance(0.75)})"
    elif kind == "group":
        groups = g.pick(1, C, 2 if C % 2 == 0 else 1, 3)
        shape = (N, C) + sp + (2,)
        build = f"nn.GroupNorm({groups}, {C}, eps={g.pick(1e-5, 1e-3)}, affine={g.chance(0.75)})"
    elif kind == "batch":
        n = g.pick(1, 2, 3)
        sp = tuple(g.pick(1, 2, 3) for _ in range(n))
        shape = (N, C) + sp if n > 1 else ((N, C) + ((g.pick(1, 3),) if g.chance(0.5) else ()))
        if g.chance(0.05):
            shape = (N, C + 1) + shape[2:]
        layout = "cl" if len(shape) in (4, 5) and g.chance(0.3) else None
        opts = [f"momentum={g.pick(0.1, None, 0.5)}", f"affine={g.chance(0.75)}",
                f"track_running_stats={g.chance(0.8)}"]
        build = f"nn.BatchNorm{n}d({C}, {', '.join(opts)})"
    else:
        shape = (N, C, 2) if g.chance(0.8) else (N, C, 2, 2)
        build = (f"nn.LocalResponseNorm({g.pick(1, 2, 3)}, alpha={g.pick(1e-4, 0.5)}, beta={g.pick(0.75, 1.0)}, "
                 f"k={g.pick(1.0, 2.0)})")
    lines = g.head(build, dt, train)
    if g.chance(0.5):
        lines.append(g.perturb(dt))
    if kind == "batch" and g.chance(0.5):
        lines.append(f"if m.running_mean is not None:\n    m.running_mean.copy_({g.leaf((C,), dt, 'normal', False)})\n"
                     f"    m.running_var.copy_({g.leaf((C,), dt, 'pos', False)})")
    lines.append(f"out = m({g.leaf(shape, dt, g.pick('normal', 'normal', 'edge', 'nonfinite'), layout=layout)})")
    return "\n".join(lines)


def gen_upsample(g):
    dt = g.pick("float32", "float32", "float64", "float16", "bfloat16")
    mode = g.pick("nearest", "nearest", "nearest-exact", "linear", "bilinear", "bilinear", "bicubic", "trilinear")
    n = {"linear": 1, "bilinear": 2, "bicubic": 2, "trilinear": 3}.get(mode, g.pick(1, 2, 2))
    if g.chance(0.05):
        n = g.pick(1, 2, 3)
    shape = (g.pick(1, 2), g.pick(1, 3)) + tuple(g.pick(1, 2, 3) for _ in range(n))
    kw = [f"mode={mode!r}"]
    if g.chance(0.5):
        kw.append(f"size={g.pick(1, 3, 5) if g.chance(0.5) else tuple(g.pick(1, 2, 5) for _ in range(n))!r}")
    else:
        kw.append(f"scale_factor={g.pick(2, 0.5, 1.5, 3.0, 2.5)!r}")
    if mode not in ("nearest", "nearest-exact") and g.chance(0.5):
        kw.append(f"align_corners={g.chance(0.5)}")
    x = g.leaf(shape, dt, g.pick("normal", "edge"), layout="cl" if len(shape) in (4, 5) and g.chance(0.3) else None)
    if g.chance(0.3):
        if "scale_factor" in kw[1] and g.chance(0.6):
            kw.append(f"recompute_scale_factor={g.chance(0.5)}")
        return f"out = F.interpolate({x}, {', '.join(kw)})"
    return "\n".join([f"m = nn.Upsample({', '.join(kw)})", f"out = m({x})"])


GENERATORS = [
    (gen_lstm, 10), (gen_lstm_cell, 1), (gen_refused_recurrent, 1), (gen_mha, 8), (gen_transformer, 5),
    (gen_norm, 9), (gen_upsample, 4),
]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
